/*
 * Tests two checks made ahead of a download: whether bytes from an earlier attempt can be
 * continued, and whether the disk has room. plan_resume weighs the digest in the resume record and
 * the length of the partial file against what is wanted, and also tidies the directory to match
 * its decision. check_free_space only answers yes or no, with a message that gives the numbers.
 */
#include "store/resume_plan.h"

#include <cstdint>
#include <string>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "store/free_space.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kDigest(64, 'a');
const std::string kOther(64, 'b');

TEST(ResumePlan, DecidesFromRecordAndPartialFile) {
  // Bytes are kept only if the record names the wanted digest. Then 4 of 8 bytes give offset 4,
  // while 8 or 9 of 8 count as complete with offset 0. An expected size of 0 means unknown, so 4
  // bytes are resumed and not taken for complete.
  const struct {
    const char* name;
    const char* record;  // null: no record
    const char* part;    // null: no partial file
    uint64_t expected_size;
    uint64_t offset;
    bool complete;
    bool fresh;  // partial file deleted, record rewritten
  } cases[] = {
      {"nothing", nullptr, nullptr, 8, 0, false, true},
      {"half", "a", "1234", 8, 4, false, false},
      {"size unknown", "a", "1234", 0, 4, false, false},
      {"whole", "a", "12345678", 8, 0, true, false},
      {"longer than expected", "a", "123456789", 8, 0, true, false},
      {"empty partial", "a", "", 8, 0, false, true},
      {"other digest", "b", "1234", 8, 0, false, true},
      {"record without partial", "a", nullptr, 8, 0, false, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path();
    // plan_resume does not create this directory, as the next test shows.
    fs::create_directories(image_dir(state, "img"));
    if (c.record)
      write_test_file(resume_record_path(state, "img"),
                      (*c.record == 'a' ? kDigest : kOther) + "\n");
    if (c.part) write_test_file(partial_path(state, "img"), c.part);
    ResumePlan plan;
    std::string error;
    ASSERT_TRUE(plan_resume(ImageDir(state, "img"), kDigest, c.expected_size, plan, error))
        << c.name;
    EXPECT_EQ(c.offset, plan.offset) << c.name;
    EXPECT_EQ(c.complete, plan.complete) << c.name;
    // Whatever was there before, the record names the wanted digest afterwards, so an interrupted
    // download can be resumed.
    EXPECT_EQ(kDigest + "\n", read_test_file(resume_record_path(state, "img"))) << c.name;
    // An empty partial file is deleted as well, since it offers nothing to resume.
    EXPECT_EQ(c.fresh, !fs::exists(partial_path(state, "img"))) << c.name;
  }
}

TEST(ResumePlan, UnwritableRecordNamesIt) {
  ScopedTempDir tmp;
  ResumePlan plan;
  std::string error;
  // No image directory: the record has nowhere to go.
  EXPECT_FALSE(plan_resume(ImageDir(tmp.path(), "img"), kDigest, 8, plan, error));
  EXPECT_EQ("cannot write " + resume_record_path(tmp.path(), "img").string() + ": " +
                std::strerror(ENOENT),
            error);
  EXPECT_EQ(ENOENT, plan.error_code);
}

TEST(FreeSpace, MarginAndSaturation) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  fs::create_directories(dir.dir);
  std::string error;
  EXPECT_TRUE(check_free_space(dir, 0, error)) << error;
  // An absurd size needs everything, never a wrapped-around little.
  EXPECT_FALSE(check_free_space(dir, UINT64_MAX - 1, error));
  // The size is just under 2^64 bytes, and divided by 2^30 that rounds to 17179869184.0. Adding
  // the margin in 64 bits would wrap around to a small number.
  const std::string prefix = "not enough disk space: needs 17179869184.0 GB plus a 64 MiB margin, ";
  EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
  // The amount of free space varies, so only the text on both sides of it is compared. The place
  // named is the state directory, not the image's own.
  const std::string suffix = " free in " + tmp.path().string();
  ASSERT_GE(error.size(), suffix.size());
  EXPECT_EQ(suffix, error.substr(error.size() - suffix.size())) << error;
}

}  // namespace
