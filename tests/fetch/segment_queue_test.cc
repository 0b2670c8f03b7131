#include "fetch/segment_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<SegmentRun> all_runs(SegmentQueue& queue) {
  std::vector<SegmentRun> runs;
  SegmentRun run;
  while (take_segment_run(queue, run)) runs.push_back(run);
  return runs;
}

}  // namespace

// Runs go in file order over every segment not yet whole, each once, no longer than 32 MiB,
// and end in single segments so that the connections end together.
TEST(SegmentQueue, RunsCoverTheMissingSegmentsInOrderAndShrinkToOne) {
  const struct {
    uint64_t size;
    int connections;
    std::string whole;  // marks of segments already whole; empty for none
    size_t longest;     // segments in the longest run
  } cases[] = {
      {1024 * kMiB, 4, "", 4},  // 8 MiB segments: 32 MiB at most
      {8 * kMiB, 4, "", 1},    {16 * kMiB, 4, "", 2}, {16 * kMiB, 2, "0110000011111110", 2},
      {4096 * kMiB, 1, "", 4},
  };
  for (const auto& c : cases) {
    SegmentLayout layout = plan_segments(0, c.size, c.connections);
    for (size_t i = 0; i < c.whole.size(); ++i) layout.whole[i] = c.whole[i] == '1';
    SegmentQueue queue;
    start_segment_queue(queue, layout, c.connections);
    const std::vector<SegmentRun> runs = all_runs(queue);
    std::vector<size_t> taken;
    size_t longest = 0;
    for (const SegmentRun& run : runs) {
      ASSERT_LT(run.first, run.last) << c.size;
      longest = std::max(longest, run.last - run.first);
      for (size_t i = run.first; i < run.last; ++i) taken.push_back(i);
    }
    std::vector<size_t> missing;
    for (size_t i = 0; i < layout.whole.size(); ++i)
      if (!layout.whole[i]) missing.push_back(i);
    EXPECT_EQ(missing, taken) << c.size << " " << c.whole;
    EXPECT_EQ(c.longest, longest) << c.size << " " << c.whole;
    // The last run of each connection is a single segment.
    const size_t tail = std::min<size_t>(runs.size(), static_cast<size_t>(c.connections));
    for (size_t i = runs.size() - tail; i < runs.size(); ++i)
      EXPECT_EQ(1u, runs[i].last - runs[i].first) << c.size << " " << i;
  }
}

// Bytes received across a segment's end count for both segments; a run that stopped goes on
// where its bytes end; the bytes in place from the start jump over segments received before.
TEST(SegmentQueue, ReceivedBytesMoveTheRunAndThePrefix) {
  SegmentLayout layout = plan_segments(kMiB / 2, 8 * kMiB + kMiB / 2, 2);
  ASSERT_EQ(kMiB, layout.segment_size);
  layout.whole[7] = true;
  SegmentQueue queue;
  start_segment_queue(queue, layout, 2);
  const SegmentRun later{3, 5};
  note_received(queue, segment_start(layout, 3), 2 * kMiB);
  EXPECT_EQ((std::vector<size_t>{3, 4}), queue.unrecorded);
  EXPECT_EQ(kMiB / 2, in_order_prefix(queue));
  const SegmentRun first{0, 3};
  EXPECT_EQ(kMiB / 2, run_begin(queue, first));
  EXPECT_EQ(segment_end(layout, 2), run_end(queue, first));
  note_received(queue, kMiB / 2, kMiB + 100);
  EXPECT_EQ((std::vector<size_t>{3, 4, 0}), queue.unrecorded);
  EXPECT_EQ(segment_start(layout, 1) + 100, run_begin(queue, first));
  EXPECT_EQ(segment_start(layout, 1) + 100, in_order_prefix(queue));
  note_received(queue, segment_start(layout, 1) + 100, 2 * kMiB - 100);
  // Segments 0 to 4 are in place: the prefix stops at segment 5.
  EXPECT_EQ(segment_start(layout, 5), in_order_prefix(queue));
  EXPECT_EQ(segment_end(layout, 4), run_begin(queue, later));
  EXPECT_EQ(layout.base + 6 * kMiB, bytes_received(queue));
}

// A record written with 64 MiB segments, as earlier downloads cut them, goes on one segment per
// request.
TEST(SegmentQueue, LargerRecordedSegmentsGoOneAtATime) {
  const std::string record =
      std::string(64, 'a') + "\nsegments 0 67108864 1073741824\nwhole 0100000000000001\n";
  SegmentLayout layout;
  ASSERT_TRUE(parse_segment_record(record, 1024 * kMiB, layout));
  SegmentQueue queue;
  start_segment_queue(queue, layout, 4);
  std::vector<size_t> firsts;
  for (const SegmentRun& run : all_runs(queue)) {
    EXPECT_EQ(run.first + 1, run.last);
    firsts.push_back(run.first);
  }
  EXPECT_EQ((std::vector<size_t>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), firsts);
  EXPECT_EQ(128 * kMiB, run_begin(queue, SegmentRun{2, 3}));
  EXPECT_EQ(192 * kMiB, run_end(queue, SegmentRun{2, 3}));
}
