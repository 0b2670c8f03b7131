/*
 * Hands out runs of missing segments to the connections and keeps count of the bytes that arrive.
 * After start_segment_queue, a connection takes a run, asks run_begin and run_end what to request,
 * and reports its blocks to note_received, which moves the in-order prefix. The queue only points
 * at the layout, so the layout must outlive it.
 */
#include "fetch/segment_queue.h"

#include <algorithm>

namespace {

constexpr uint64_t kLongestRun = uint64_t{32} << 20;

uint64_t segment_length(const SegmentLayout& layout, size_t index) {
  return segment_end(layout, index) - segment_start(layout, index);
}

// Segments whole from the start keep a received count of 0, so the flag is asked first.
bool complete(const SegmentQueue& queue, size_t index) {
  return queue.layout->whole[index] ||
         queue.received[index] == segment_length(*queue.layout, index);
}

void advance_prefix(SegmentQueue& queue) {
  while (queue.prefix_index < queue.received.size() && complete(queue, queue.prefix_index))
    ++queue.prefix_index;
}

}  // namespace

void start_segment_queue(SegmentQueue& queue, const SegmentLayout& layout, int connections) {
  queue.layout = &layout;
  queue.connections = static_cast<size_t>(std::max(connections, 1));
  queue.received.assign(layout.whole.size(), 0);
  queue.taken.assign(layout.whole.size(), false);
  queue.cursor = 0;
  queue.untaken = static_cast<size_t>(std::count(layout.whole.begin(), layout.whole.end(), false));
  queue.prefix_index = 0;
  queue.unrecorded.clear();
  advance_prefix(queue);
}

bool take_segment_run(SegmentQueue& queue, SegmentRun& run) {
  const std::vector<bool>& whole = queue.layout->whole;
  while (queue.cursor < whole.size() && (whole[queue.cursor] || queue.taken[queue.cursor]))
    ++queue.cursor;
  if (queue.cursor == whole.size()) return false;
  // Half of each connection's share of what is left, down to single segments at the end, so
  // that the connections end together; and never long, as the hash waits at the start of the
  // lowest run while the others run ahead.
  const size_t share = 2 * queue.connections;
  const size_t longest =
      static_cast<size_t>(std::max<uint64_t>(1, kLongestRun / queue.layout->segment_size));
  // Rounded up: with 4 connections and 100 segments untaken the run is (100 + 7) / 8 = 13, and
  // with 3 untaken it is 1. A whole or taken segment ends it sooner.
  const size_t length = std::clamp<size_t>((queue.untaken + share - 1) / share, size_t{1}, longest);
  run.first = run.last = queue.cursor;
  while (run.last < whole.size() && run.last - run.first < length && !whole[run.last] &&
         !queue.taken[run.last]) {
    queue.taken[run.last] = true;
    ++run.last;
  }
  queue.untaken -= run.last - run.first;
  queue.cursor = run.last;
  return true;
}

uint64_t run_begin(const SegmentQueue& queue, const SegmentRun& run) {
  // Stops at the last segment even when it is complete, so a run received whole gives run_begin
  // equal to run_end.
  size_t index = run.first;
  while (index + 1 < run.last && complete(queue, index)) ++index;
  return segment_start(*queue.layout, index) + queue.received[index];
}

uint64_t run_end(const SegmentQueue& queue, const SegmentRun& run) {
  return segment_end(*queue.layout, run.last - 1);
}

void note_received(SegmentQueue& queue, uint64_t offset, uint64_t size) {
  const SegmentLayout& layout = *queue.layout;
  while (size > 0) {
    const size_t index = static_cast<size_t>((offset - layout.base) / layout.segment_size);
    // A block may cross segments: with base 0 and 100-byte segments, 100 bytes at 250 give 50 to
    // segment 2 and 50 to segment 3. Counts only add up, so the same bytes must not be reported
    // twice.
    const uint64_t n = std::min(size, segment_end(layout, index) - offset);
    queue.received[index] += n;
    if (queue.received[index] == segment_length(layout, index)) queue.unrecorded.push_back(index);
    offset += n;
    size -= n;
  }
  advance_prefix(queue);
}

uint64_t in_order_prefix(const SegmentQueue& queue) {
  if (queue.prefix_index == queue.received.size()) return queue.layout->size;
  return segment_start(*queue.layout, queue.prefix_index) + queue.received[queue.prefix_index];
}

uint64_t bytes_received(const SegmentQueue& queue) {
  const SegmentLayout& layout = *queue.layout;
  // The bytes before the base are in place already.
  uint64_t bytes = layout.base;
  for (size_t i = 0; i < layout.whole.size(); ++i)
    bytes += layout.whole[i] ? segment_length(layout, i) : queue.received[i];
  return bytes;
}
