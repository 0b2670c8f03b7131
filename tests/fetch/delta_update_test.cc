#include "fetch/delta_update.h"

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
  const DeltaPurpose update = DeltaPurpose::update;
  EXPECT_EQ(
      "Updating Alpha: 93% reused, fetching 71 MB of 1.0 GB",
      delta_plan_line(update, "Alpha", (1ull << 30) - (71ull << 20), 71ull << 20, 1ull << 30));
  EXPECT_EQ("Updating A: 99% reused, fetching 1 B of 1.0 GB",
            delta_plan_line(update, "A", (1ull << 30) - 1, 1, 1ull << 30));
  EXPECT_EQ("Updating A: 0% reused, fetching 10 B of 10 B",
            delta_plan_line(update, "A", 0, 10, 10));
}

// Only an update of other bytes is one "by delta"; the same blocks serve a resume and a repair.
TEST(DeltaPlanLine, NamesWhatTheBlocksAreFor) {
  EXPECT_EQ("Resuming A: 50% reused, fetching 5 B of 10 B",
            delta_plan_line(DeltaPurpose::resume, "A", 5, 5, 10));
  EXPECT_EQ("Repairing A: 90% reused, fetching 1 B of 10 B",
            delta_plan_line(DeltaPurpose::repair, "A", 9, 1, 10));
}

TEST(DeltaApplies, NeedsAControlFileAndSomethingToReuse) {
  IndexEntry entry;
  ImageDirState installed;
  installed.installed = true;
  ImageDirState partial;
  // One byte of a partial file already counts as something to reuse.
  partial.partial_size = 1;
  EXPECT_FALSE(delta_applies(entry, installed));
  entry.zsync = "a.zsync";
  EXPECT_TRUE(delta_applies(entry, installed));
  EXPECT_TRUE(delta_applies(entry, partial));
  EXPECT_FALSE(delta_applies(entry, ImageDirState{}));
}

}  // namespace
