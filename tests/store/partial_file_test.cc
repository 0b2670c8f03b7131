/*
 * Tests the file that a download is written to, from opening it fresh or for a resume, through
 * appending or writing at given offsets, to closing it. A PartialFile carries the descriptor and
 * the running size from one call to the next. Failures come back as false with a message or an
 * errno value, and the tests pin down both. The last test covers the two ways of counting what is
 * already there: bytes worth keeping and bytes that take up disk space.
 */
#include "store/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

bool append_text(PartialFile& file, const std::string& text, int& error) {
  return append_partial_file(file, text.data(), text.size(), error);
}

TEST(PartialFile, FreshStartTruncatesAndResumeAppends) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  write_test_file(dir.partial, "old bytes");
  int error = 0;
  std::string message;
  {
    PartialFile file;
    ASSERT_TRUE(open_partial_file(dir, false, file, message)) << message;
    // The old content is already gone when the open returns, not only after the first write.
    EXPECT_EQ(0u, file.size);
    ASSERT_TRUE(append_text(file, "abc", error));
    EXPECT_EQ(3u, file.size);
    EXPECT_TRUE(close_partial_file(file));
  }
  EXPECT_EQ("abc", read_test_file(dir.partial));
  PartialFile file;
  ASSERT_TRUE(open_partial_file(dir, true, file, message)) << message;
  // On a resume the size starts at the bytes already present, so it stays the total length: 3
  // here, then 6 after "def".
  EXPECT_EQ(3u, file.size);
  ASSERT_TRUE(append_text(file, "def", error));
  EXPECT_EQ(6u, file.size);
  EXPECT_TRUE(close_partial_file(file));
  EXPECT_EQ("abcdef", read_test_file(dir.partial));
}

TEST(PartialFile, LinkIsNeverWrittenThrough) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  const fs::path target = tmp.path() / "outside";
  write_test_file(target, "precious");
  fs::create_directories(dir.dir);
  fs::create_symlink(target, dir.partial);
  std::string message;
  // A resume refuses the link; a fresh start deletes it and writes a file of its own.
  PartialFile resumed;
  EXPECT_FALSE(open_partial_file(dir, true, resumed, message));
  // ELOOP is what open reports for a link when told not to follow one.
  EXPECT_EQ("cannot write " + dir.partial.string() + ": " + std::strerror(ELOOP), message);
  PartialFile fresh;
  ASSERT_TRUE(open_partial_file(dir, false, fresh, message)) << message;
  int error = 0;
  ASSERT_TRUE(append_text(fresh, "new", error));
  EXPECT_TRUE(close_partial_file(fresh));
  EXPECT_EQ("precious", read_test_file(target));
  // symlink_status looks at the name itself; fs::status would follow a link and never report one.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.partial)));
  EXPECT_EQ("new", read_test_file(dir.partial));
}

TEST(PartialFile, MissingDirectoryNamesThePartialFile) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  PartialFile file;
  std::string message;
  EXPECT_FALSE(open_partial_file(dir, false, file, message));
  EXPECT_EQ("cannot write " + dir.partial.string() + ": " + std::strerror(ENOENT), message);
  EXPECT_EQ(ENOENT, file.open_error);
  EXPECT_EQ(-1, file.fd);
  // Opening does not create the image directory, so the caller has to do that first.
  EXPECT_FALSE(fs::exists(dir.dir));
}

TEST(PartialFile, FullDiskIsReportedByErrno) {
  PartialFile file;
  // Linux fails every write to /dev/full with ENOSPC. The descriptor is set directly because
  // open_partial_file only opens a path inside an image directory.
  file.fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file.fd, 0);
  int error = 0;
  EXPECT_FALSE(append_text(file, std::string(4096, 'x'), error));
  EXPECT_EQ(ENOSPC, error);
  EXPECT_TRUE(is_disk_full(error));
  EXPECT_TRUE(is_disk_full(EDQUOT));
  // A size limit or an I/O error is no full disk: freeing space would not help.
  EXPECT_FALSE(is_disk_full(EFBIG));
  EXPECT_FALSE(is_disk_full(EIO));
  EXPECT_FALSE(is_disk_full(0));
}

TEST(PartialFile, WriteBehindFollowsEvery32MiB) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  fs::create_directories(dir.dir);
  PartialFile file;
  std::string message;
  ASSERT_TRUE(open_partial_file(dir, false, file, message)) << message;
  const std::string block(size_t{1} << 20, 'b');
  int error = 0;
  // 31 blocks of 1 MiB stay just below the 32 MiB step, so nothing is queued yet. The 32nd reaches
  // it and moves "queued" to 32 MiB, where it remains after the 33rd.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(append_text(file, block, error));
  EXPECT_EQ(0u, file.queued);
  ASSERT_TRUE(append_text(file, block, error));
  EXPECT_EQ(uint64_t{32} << 20, file.queued);
  ASSERT_TRUE(append_text(file, block, error));
  EXPECT_EQ(uint64_t{32} << 20, file.queued);
  EXPECT_EQ(uint64_t{33} << 20, file.size);
  EXPECT_TRUE(close_partial_file(file));
  // The last MiB was never queued, but it must be in the file all the same.
  EXPECT_EQ(uint64_t{33} << 20, fs::file_size(dir.partial));
}

// A download in segments keeps its whole segments; the holes between its segments take no room.
TEST(PartialFile, BytesInPlaceCountWholeSegmentsAndBytesOnDiskSkipHoles) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  fs::create_directories(dir.dir);
  // A missing partial file and a missing record count as zero, not as an error.
  EXPECT_EQ(0u, partial_bytes_in_place(dir));
  EXPECT_EQ(0u, partial_bytes_on_disk(dir));
  constexpr uint64_t kSegment = uint64_t{1} << 20;
  PartialFile file;
  std::string message;
  ASSERT_TRUE(open_partial_file_in_place(dir, file, message)) << message;
  const std::string block(kSegment, 'x');
  int error = 0;
  // Segments 0 and 3 of 6 are written; segment 5 ends the file's apparent size.
  for (uint64_t at : {uint64_t{0}, 3 * kSegment, 5 * kSegment})
    ASSERT_TRUE(write_partial_file_at(file, at, block.data(), block.size(), error));
  ASSERT_TRUE(close_partial_file(file));
  const std::string digest(64, 'a');
  // The record describes segments of 1048576 bytes in a file of 6291456, which makes six. "100100"
  // marks segments 0 and 3 as whole, so 2 MiB count as in place; segment 5 was written but is not
  // marked, so it does not.
  write_test_file(dir.resume_record, digest + "\nsegments 0 1048576 6291456\nwhole 100100\n");
  EXPECT_EQ(2 * kSegment, partial_bytes_in_place(dir));
  const uint64_t on_disk = partial_bytes_on_disk(dir);
  // Three segments hold data and three are holes. The bounds leave room for what the file system
  // allocates on top.
  EXPECT_GE(on_disk, 3 * kSegment);
  EXPECT_LT(on_disk, 6 * kSegment);
  // Without a segment line the file is taken as written from front to back, so its full length of
  // 6 MiB counts, holes included.
  write_test_file(dir.resume_record, digest + "\n");
  EXPECT_EQ(6 * kSegment, partial_bytes_in_place(dir));
}

}  // namespace
