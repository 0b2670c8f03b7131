/*
 * Runs the publishing side's output through the fetching side's own parser and matcher, so the two
 * must agree on the format. Random data goes into a temporary file, hash_image fills an ImageSums
 * from its descriptor, and zsync_control_text turns that into the text which parse_zsync_control
 * and plan_delta then work from. A separate table pins the layout chosen for given lengths, and a
 * stated length that differs from the file's must make hashing fail.
 */
#include "publish/image_sums.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/sha256.h"
#include "fetch/delta_match.h"
#include "support/temp_dir.h"

namespace {

// The seed comes from the caller and mt19937 is fully specified, so a failing size gives the same
// bytes again.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(rng());
  return out;
}

// The descriptor comes back open, with its offset at the end of the data, and the caller closes
// it. O_TRUNC matters because one test writes several sizes to the same path.
int written_file(const ScopedTempDir& dir, const std::string& data) {
  const std::string path = (dir.path() / "image").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(ssize_t(data.size()), ::write(fd, data.data(), data.size()));
  return fd;
}

// The block sizes and hash lengths Debian's zsyncmake 0.6.2 writes for these lengths.
TEST(ZsyncLayout, ChosenAsTheZsyncToolsChooseIt) {
  const struct {
    uint64_t length;
    uint32_t block_size, seq, rsum, strong;
  } cases[] = {{1000, 2048, 1, 2, 4},      {5000, 2048, 2, 2, 3},
               {1048576, 2048, 2, 2, 4},   {16777216, 2048, 2, 2, 5},
               {200000000, 4096, 2, 2, 5}, {uint64_t{1} << 30, 4096, 2, 3, 5}};
  for (const auto& c : cases) {
    ZsyncControl z;
    choose_zsync_layout(c.length, z);
    EXPECT_EQ(c.block_size, z.block_size) << c.length;
    EXPECT_EQ(c.seq, z.seq_matches) << c.length;
    EXPECT_EQ(c.rsum, z.rsum_bytes) << c.length;
    EXPECT_EQ(c.strong, z.checksum_bytes) << c.length;
  }
}

// Lengths around a block and a read piece: the last block, padded, and the pieces' seams.
TEST(HashImage, DigestsAndAControlFileTheLauncherMatchesWhole) {
  ScopedTempDir dir;
  // 2049 leaves one byte for a second block, and 5000 is two blocks of 2048 and 904 bytes over.
  for (const size_t size : {size_t(1), size_t(2048), size_t(2049), size_t(5000),
                            (size_t{16} << 20) + 3, size_t{40} << 20}) {
    const std::string data = random_bytes(size, unsigned(size));
    const int fd = written_file(dir, data);
    ImageSums sums;
    std::string error;
    std::atomic<uint64_t> done{0};
    ASSERT_TRUE(hash_image(fd, size, true, sums, error, &done)) << error;
    // Hashing the whole buffer in one update gives a reference that has no seams between pieces.
    Sha256 h;
    h.update(data.data(), data.size());
    EXPECT_EQ(sha256_hex(h), sums.sha256) << size;
    EXPECT_EQ(size, done.load());
    EXPECT_EQ(40u, sums.sha1.size());

    ZsyncControl control;
    ASSERT_TRUE(parse_zsync_control(zsync_control_text(sums, "image", "image"), control, error))
        << error;
    EXPECT_EQ(size, control.length);
    EXPECT_EQ(sums.sha1, control.sha1);
    EXPECT_EQ("image", control.url);
    // The launcher's seed scan finds every block of the file in the file itself.
    DeltaPlan plan;
    // The file serves as both target and seed, so a block that goes unmatched points to a wrong
    // sum or wrong padding.
    ASSERT_TRUE(plan_delta(control, {fd}, plan, error)) << error;
    EXPECT_EQ(control.blocks, plan.matched_blocks) << size;
    ::close(fd);
  }
}

TEST(HashImage, AFileOfAnotherSizeThanStatedIsRefused) {
  ScopedTempDir dir;
  const int fd = written_file(dir, random_bytes(10000, 1));
  ImageSums sums;
  std::string error;
  EXPECT_FALSE(hash_image(fd, 9000, true, sums, error));
  EXPECT_FALSE(hash_image(fd, 11000, true, sums, error));
  EXPECT_EQ("it changed while it was read", error);
  ::close(fd);
}

}  // namespace
