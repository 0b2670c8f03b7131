#include "fetch/delta_assemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fetch/zsync_test_files.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// Blocks of a 10-block target of 100 bytes each, the last one 50 bytes long.
TEST(DeltaRangesToFetch, MissingBlocksAndTheTargetsOwnBlocksOutOfPlace) {
  ZsyncControl control;
  control.block_size = 100;
  control.length = 950;
  control.blocks = 10;
  DeltaPlan plan;
  plan.source.assign(10, kDeltaMissing);
  const uint64_t target = 0, old_image = uint64_t(1) << 56;
  plan.source[0] = target | 0;     // the partial file's block in its place: kept
  plan.source[1] = target | 500;   // the partial file's bytes elsewhere: fetched
  plan.source[2] = old_image | 7;  // copied from the old image
  plan.source[4] = old_image | 400;
  plan.source[5] = old_image | 900;
  plan.source[9] = old_image | 0;
  const std::vector<bool> is_target = {true, false};
  EXPECT_EQ((std::vector<ByteRange>{{100, 100}, {300, 100}, {600, 300}}),
            delta_ranges_to_fetch(control, plan, is_target, 0));
  // Ranges closer than the gap are fetched as one.
  EXPECT_EQ((std::vector<ByteRange>{{100, 300}, {600, 300}}),
            delta_ranges_to_fetch(control, plan, is_target, 100));
  plan.source[9] = kDeltaMissing;
  EXPECT_EQ((std::vector<ByteRange>{{100, 100}, {300, 100}, {600, 350}}),
            delta_ranges_to_fetch(control, plan, is_target, 0));
}

TEST(DeltaRangesToFetch, MergeAcrossSmallGapsAndStopAtTheLength) {
  ZsyncControl c;
  c.block_size = 1024;
  c.length = 10 * 1024 - 100;
  c.blocks = 10;
  DeltaPlan plan;
  plan.source.assign(10, 0);
  for (uint64_t id : {0, 1, 4, 9}) plan.source[id] = kDeltaMissing;
  const struct {
    uint64_t gap;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {0, {{0, 2048}, {4096, 1024}, {9216, 924}}},
      {2047, {{0, 2048}, {4096, 1024}, {9216, 924}}},
      {2048, {{0, 5120}, {9216, 924}}},
      {4095, {{0, 5120}, {9216, 924}}},
      {4096, {{0, 10140}}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(k.ranges, delta_ranges_to_fetch(c, plan, {false}, k.gap)) << k.gap;
}

TEST(CopySeedBlocks, ACancelStopsTheCopyAndAnotherRunCopiesEveryBlock) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(1 << 20, 9);
  ZsyncControl c;
  std::string error;
  ASSERT_TRUE(publish_with_control(dir.path() / "published.img", target, c, error)) << error;
  const int seed = open((dir.path() / "published.img").c_str(), O_RDONLY);
  ASSERT_GE(seed, 0);
  DeltaPlan plan;
  ASSERT_TRUE(plan_delta(c, {seed}, plan, error)) << error;
  EXPECT_TRUE(delta_ranges_to_fetch(c, plan, {false}, 0).empty());

  PartialFile out;
  out.fd = open((dir.path() / "new.part").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(out.fd, 0);
  std::atomic<uint64_t> copied{0};
  std::atomic<bool> stop{false}, cancel{true};
  int write_errno = 0;
  EXPECT_FALSE(
      copy_seed_blocks(c, plan, {seed}, {false}, out, copied, stop, cancel, error, write_errno));
  EXPECT_EQ("cancelled", error);
  cancel = false;
  ASSERT_TRUE(
      copy_seed_blocks(c, plan, {seed}, {false}, out, copied, stop, cancel, error, write_errno))
      << error;
  close(seed);
  EXPECT_EQ(target.size(), copied.load());
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

}  // namespace
