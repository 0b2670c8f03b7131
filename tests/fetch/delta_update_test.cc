#include "fetch/delta_update.h"
#include "fetch/delta_assemble.h"

#include <gtest/gtest.h>

namespace {

TEST(ZsyncControlUrl, AbsoluteOrRelativeToTheImage) {
  const struct {
    const char* zsync;
    const char* image;
    const char* url;
  } cases[] = {
      {"https://cdn/x.zsync", "http://h/a/b.qcow2", "https://cdn/x.zsync"},
      {"b.qcow2.zsync", "http://h/a/b.qcow2", "http://h/a/b.qcow2.zsync"},
      {"../z/b.zsync", "http://h/a/b.qcow2", "http://h/z/b.zsync"},
      {"/top.zsync", "http://h:8080/a/b.qcow2?sig=1", "http://h:8080/top.zsync"},
      {"b.zsync", "http://h/a/b.qcow2?sig=1#x", "http://h/a/b.zsync"},
      {"//other/b.zsync", "https://h/a/b.qcow2", "https://other/b.zsync"},
      {"b.zsync", "http://h", "http://h/b.zsync"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, zsync_control_url(c.zsync, c.image)) << c.zsync;
}

TEST(DeltaPlanLine, ReusedShareRoundsDown) {
  EXPECT_EQ("Updating Alpha: 93% reused, fetching 71 MB of 1.0 GB",
            delta_plan_line("Alpha", (1ull << 30) - (71ull << 20), 71ull << 20, 1ull << 30));
  EXPECT_EQ("Updating A: 99% reused, fetching 1 B of 1.0 GB",
            delta_plan_line("A", (1ull << 30) - 1, 1, 1ull << 30));
  EXPECT_EQ("Updating A: 0% reused, fetching 10 B of 10 B", delta_plan_line("A", 0, 10, 10));
}

TEST(DeltaApplies, NeedsAControlFileAndSomethingToReuse) {
  IndexEntry entry;
  ImageDirState installed;
  installed.installed = true;
  ImageDirState partial;
  partial.partial_size = 1;
  EXPECT_FALSE(delta_applies(entry, installed));
  entry.zsync = "a.zsync";
  EXPECT_TRUE(delta_applies(entry, installed));
  EXPECT_TRUE(delta_applies(entry, partial));
  EXPECT_FALSE(delta_applies(entry, ImageDirState{}));
}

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

}  // namespace
