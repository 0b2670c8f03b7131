/*
 * Checks when note_last_used rewrites the timestamp in an image directory: if the record is
 * missing or unparsable, or lies a day or more from the given time in either direction. It returns
 * true when it skips the write as well, so the tests judge by the file and not by the result.
 */
#include "store/last_used.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1714566896;  // 2024-05-01T12:34:56Z

struct LastUsedTest : ::testing::Test {
  ScopedTempDir tmp;
  ImageDir dir{tmp.path(), "img"};
  void SetUp() override {
    write_test_file(dir.image, "image");
    write_test_file(dir.checksum, "abc  base.qcow2\n");
  }
};

// The limit is inclusive: 86399 seconds after the record leaves it alone, while 86400 moves it to
// 2024-05-02.
TEST_F(LastUsedTest, WrittenWhenMoreThanADayAway) {
  const struct {
    const char* recorded;  // nullptr: no record
    int64_t now;
    const char* after;
  } cases[] = {
      {nullptr, kNow, "2024-05-01T12:34:56Z\n"},
      {"junk", kNow, "2024-05-01T12:34:56Z\n"},
      {"2024-05-01T12:34:56Z\n", kNow + 86399, "2024-05-01T12:34:56Z\n"},
      {"2024-05-01T12:34:56Z\n", kNow + 86400, "2024-05-02T12:34:56Z\n"},
      // A clock set back by more than a day is believed too.
      {"2024-05-01T12:34:56Z\n", kNow - 86400, "2024-04-30T12:34:56Z\n"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the record of the previous one has to go first.
    fs::remove(dir.last_used);
    if (c.recorded != nullptr) write_test_file(dir.last_used, c.recorded);
    EXPECT_TRUE(note_last_used(dir, c.now));
    EXPECT_EQ(c.after, read_test_file(dir.last_used)) << c.now;
    EXPECT_EQ("abc  base.qcow2\n", read_test_file(dir.checksum));
  }
  EXPECT_EQ(kNow - 86400, dir.inspect(true).last_used);
  // Without the flag, inspect leaves last_used at 0 although the record exists.
  EXPECT_EQ(0, dir.inspect(false).last_used);
}

TEST_F(LastUsedTest, NothingForAnImageNotInstalledOrHeldByAnother) {
  ImageDir partial(tmp.path(), "partial");
  write_test_file(partial.partial, "12");
  EXPECT_TRUE(note_last_used(partial, kNow));
  EXPECT_FALSE(fs::exists(partial.last_used));

  const int fd = ::open(dir.dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Locked through another open file description, the directory counts as held; the call must
  // return without waiting, or the test would hang.
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  EXPECT_TRUE(note_last_used(dir, kNow));
  ::close(fd);
  EXPECT_FALSE(fs::exists(dir.last_used));
}

}  // namespace
