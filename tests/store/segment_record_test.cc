/*
 * Checks the record that lets a download in several segments be resumed. plan_segments divides the
 * bytes from a base up to the full size, write_segment_record stores that layout with one mark per
 * segment below the digest, and parse_segment_record reads it back or refuses it. The digest stays
 * on the first line, so plan_resume can read the same file whether or not segments follow.
 */
#include "store/segment_record.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "store/resume_plan.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kDigest(64, 'a');
constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(SegmentRecord, LayoutCoversTheBytesFromItsBase) {
  // In the fourth row 5 MiB less 5 bytes remain after the base, which makes five segments of 1 MiB
  // with the last one short. In the fifth, 100 MiB and 1 byte over 32 segments is just above 50
  // units of 64 KiB each, so the size becomes 51 units.
  const struct {
    uint64_t base, size;
    int connections;
    uint64_t segment_size;
    size_t count;
  } cases[] = {
      {0, 8 * kMiB, 4, kMiB, 8},           // many segments per connection, at least 1 MiB
      {0, 1024 * kMiB, 4, 8 * kMiB, 128},  // at most 8 MiB
      {0, 4096 * kMiB, 4, 8 * kMiB, 512},
      {3 * kMiB + 5, 8 * kMiB, 4, kMiB, 5},        // after a plain partial file's bytes
      {0, 100 * kMiB + 1, 2, 51 * 64 * 1024, 32},  // rounded up to 64 KiB
  };
  for (const auto& c : cases) {
    const SegmentLayout layout = plan_segments(c.base, c.size, c.connections);
    EXPECT_EQ(c.segment_size, layout.segment_size) << c.size;
    ASSERT_EQ(c.count, layout.whole.size()) << c.size;
    EXPECT_EQ(c.base, segment_start(layout, 0));
    EXPECT_EQ(c.size, segment_end(layout, c.count - 1));
    // Each segment must start where the one before it ends; a gap would leave bytes unfetched and
    // an overlap would fetch them twice.
    for (size_t i = 1; i < c.count; ++i)
      EXPECT_EQ(segment_end(layout, i - 1), segment_start(layout, i));
  }
}

TEST(SegmentRecord, WrittenRecordReadsBackAndKeepsTheDigestFirst) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  fs::create_directories(dir.dir);
  SegmentLayout layout = plan_segments(kMiB, 8 * kMiB, 2);
  // The 7 MiB after the base make seven segments, so marking the second and fourth must be written
  // as 0101000.
  layout.whole[1] = layout.whole[3] = true;
  std::string error;
  int code = 0;
  ASSERT_TRUE(write_segment_record(dir, kDigest, layout, error, code)) << error;
  std::string text;
  ASSERT_TRUE(read_file(dir.resume_record, text));
  EXPECT_EQ(kDigest + "\nsegments 1048576 1048576 8388608\nwhole 0101000\n", text);
  SegmentLayout read;
  ASSERT_TRUE(parse_segment_record(text, 8 * kMiB, read));
  EXPECT_EQ(layout.base, read.base);
  EXPECT_EQ(layout.segment_size, read.segment_size);
  EXPECT_EQ(layout.whole, read.whole);
  // A resume goes by the segments, not by the size of the sparse file.
  write_test_file(dir.partial, std::string(8 * kMiB, 'x'));
  ResumePlan plan;
  ASSERT_TRUE(plan_resume(dir, kDigest, 8 * kMiB, plan, error)) << error;
  EXPECT_TRUE(plan.segmented);
  // The partial file already has its full 8 MiB, which would count as complete under a plain
  // record, yet five segments are still open.
  EXPECT_FALSE(plan.complete);
  EXPECT_EQ(0u, plan.offset);
  EXPECT_TRUE(fs::exists(dir.partial));
}

TEST(SegmentRecord, RecordsThatDoNotFitAreRefused) {
  // The text stops before the total size, so that each row can add its own size and marks. A total
  // of 8388608 with segments of 1048576 needs exactly eight marks.
  const std::string head = kDigest + "\nsegments 0 1048576 ";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", kDigest + "\n"},
      {"other size", head + "4194304\nwhole 0000\n"},
      {"too few marks", head + "8388608\nwhole 0000\n"},
      {"not marks", head + "8388608\nwhole 0000x000\n"},
      {"no segment size", kDigest + "\nsegments 0 0 8388608\nwhole \n"},
      {"base past the end", kDigest + "\nsegments 8388608 1048576 8388608\nwhole 0\n"},
      {"other word", kDigest + "\nsegment 0 1048576 8388608\nwhole 00000000\n"},
  };
  for (const auto& c : cases) {
    SegmentLayout layout;
    EXPECT_FALSE(parse_segment_record(c.text, 8 * kMiB, layout)) << c.name;
  }
  SegmentLayout layout;
  // The same head with a fitting size and eight marks is accepted, which shows that the rows above
  // fail for their own defect.
  EXPECT_TRUE(parse_segment_record(head + "8388608\nwhole 00000000\n", 8 * kMiB, layout));
}

}  // namespace
