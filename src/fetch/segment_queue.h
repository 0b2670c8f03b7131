#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/segment_record.h"

// Consecutive segments [first, last) that one connection asks for in one request.
struct SegmentRun {
  size_t first = 0;
  size_t last = 0;
};

// Which segments of a download the connections took and received; the caller serialises access.
// Runs are handed out in file order, short, and shorter as the work left shrinks, so that the
// bytes in place from the start grow at the rate of all connections and they all end together.
struct SegmentQueue {
  const SegmentLayout* layout = nullptr;
  size_t connections = 1;
  std::vector<uint64_t> received;  // bytes of each segment in place, from its start
  std::vector<bool> taken;
  size_t cursor = 0;               // no segment before it is left to take
  size_t untaken = 0;              // segments neither whole nor taken
  size_t prefix_index = 0;         // the first segment not received whole
  std::vector<size_t> unrecorded;  // received whole, not yet marked whole in the layout
};

// Readies `queue` for the segments of `layout` not yet whole, over `connections` connections.
void start_segment_queue(SegmentQueue& queue, const SegmentLayout& layout, int connections);

// The next run for a connection; false when every segment is taken.
bool take_segment_run(SegmentQueue& queue, SegmentRun& run);

// The file offset where the bytes `run` still lacks begin, and where they end.
uint64_t run_begin(const SegmentQueue& queue, const SegmentRun& run);
uint64_t run_end(const SegmentQueue& queue, const SegmentRun& run);

// `size` bytes at `offset`, the next ones of a run, are in place; a segment they complete joins
// `unrecorded`.
void note_received(SegmentQueue& queue, uint64_t offset, uint64_t size);

// The bytes in place from the start of the file, and all the bytes in place.
uint64_t in_order_prefix(const SegmentQueue& queue);
uint64_t bytes_received(const SegmentQueue& queue);
