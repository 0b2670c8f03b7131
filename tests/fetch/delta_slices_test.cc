#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fetch/delta_match.h"
#include "fetch/zsync_control.h"
#include "fetch/zsync_test_files.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 4096;

std::string bytes_at(const std::string& s, uint64_t offset, size_t n) {
  std::string out = offset < s.size() ? s.substr(offset, n) : std::string();
  out.resize(n, '\0');  // past the end a seed reads zeros, as the scan pads it
  return out;
}

// A seed of 96 MiB cut into slices finds every block a scan in one piece finds, and each
// source it names holds the block's bytes.
TEST(DeltaSlices, FindWhatOneScanFinds) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(96u << 20, 7);
  // The seed: shifted by 1000 bytes after 40 MiB, so that runs cross the slices unaligned,
  // with a few changed stretches.
  std::string seed = target.substr(0, 40u << 20) + test_bytes(1000, 8) + target.substr(40u << 20);
  for (size_t at : {size_t(3) << 20, size_t(47) << 20, size_t(64) << 20, size_t(90) << 20})
    seed.replace(at, 3 * kBlock, test_bytes(3 * kBlock, at));
  write_test_file(dir.path() / "target", target);
  write_test_file(dir.path() / "seed", seed);
  ZsyncControl control;
  std::string error;
  ASSERT_TRUE(
      parse_zsync_control(make_zsync_control(dir.path() / "target", "t", kBlock), control, error))
      << error;
  const int fd = open((dir.path() / "seed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DeltaPlan whole, sliced;
  ASSERT_TRUE(plan_delta(control, {fd}, whole, error)) << error;
  ASSERT_TRUE(plan_delta_in_slices(control, {fd}, sliced, error, 3)) << error;
  close(fd);

  EXPECT_EQ(whole.matched_blocks, sliced.matched_blocks);
  EXPECT_GT(sliced.matched_blocks, control.blocks * 9 / 10);
  uint64_t counted = 0;
  for (uint64_t id = 0; id < control.blocks; ++id) {
    EXPECT_EQ(whole.source[id] == kDeltaMissing, sliced.source[id] == kDeltaMissing) << id;
    if (sliced.source[id] == kDeltaMissing) continue;
    ++counted;
    ASSERT_EQ(0u, delta_seed_of(sliced.source[id]));
    ASSERT_EQ(bytes_at(target, id * kBlock, kBlock),
              bytes_at(seed, delta_offset_of(sliced.source[id]), kBlock))
        << id;
  }
  EXPECT_EQ(counted, sliced.matched_blocks);
}

}  // namespace
