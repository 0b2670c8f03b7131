/*
 * Cuts the bytes an image still needs into equal segments and keeps, as text in the resume record,
 * which of them are whole. plan_segments starts a layout with nothing marked, the start and end
 * functions turn an index into a byte range, and the write and parse functions carry the layout
 * between runs. `whole` holds one flag per segment, with the count rounded up for a short last
 * one.
 */
#include "store/segment_record.h"

#include <algorithm>
#include <sstream>

#include "base/files.h"

namespace {

constexpr uint64_t kSmallestSegment = uint64_t{1} << 20;
// Both bounds are multiples of the alignment, so clamping keeps a segment aligned.
constexpr uint64_t kLargestSegment = uint64_t{8} << 20;
constexpr uint64_t kSegmentAlignment = uint64_t{64} << 10;
constexpr int kSegmentsPerConnection = 16;

}  // namespace

SegmentLayout plan_segments(uint64_t base, uint64_t size, int connections) {
  SegmentLayout layout;
  layout.base = base;
  layout.size = size;
  const uint64_t left = size > base ? size - base : 0;
  const uint64_t parts = static_cast<uint64_t>(std::max(connections, 1)) * kSegmentsPerConnection;
  // 1 GiB over 4 connections is 64 parts of 16 MiB, clamped to 8 MiB, hence 128 segments; 10 MiB
  // gives 160 KiB parts, raised to 1 MiB, hence 10.
  uint64_t segment = (left + parts - 1) / parts;
  segment = (segment + kSegmentAlignment - 1) / kSegmentAlignment * kSegmentAlignment;
  layout.segment_size = std::clamp(segment, kSmallestSegment, kLargestSegment);
  layout.whole.assign(static_cast<size_t>((left + layout.segment_size - 1) / layout.segment_size),
                      false);
  return layout;
}

uint64_t segment_start(const SegmentLayout& layout, size_t index) {
  return layout.base + layout.segment_size * index;
}

uint64_t segment_end(const SegmentLayout& layout, size_t index) {
  // Cuts the last segment at the image's end: 20 MiB in 8 MiB segments ends with 16 to 20 MiB.
  return std::min(layout.size, segment_start(layout, index + 1));
}

uint64_t bytes_in_place(const SegmentLayout& layout) {
  uint64_t bytes = layout.base;
  for (size_t i = 0; i < layout.whole.size(); ++i)
    if (layout.whole[i]) bytes += segment_end(layout, i) - segment_start(layout, i);
  return bytes;
}

bool parse_segment_record(const std::string& record_text, uint64_t size, SegmentLayout& layout) {
  std::istringstream in(record_text);
  std::string digest, word, marks;
  // Filled apart from `layout`, which stays untouched on failure.
  SegmentLayout read;
  if (!(in >> digest >> word) || word != "segments") return false;
  if (!(in >> read.base >> read.segment_size >> read.size >> word >> marks) || word != "whole")
    return false;
  // Keeps the subtraction below from wrapping and the division from dividing by zero.
  if ((size != 0 && read.size != size) || read.segment_size == 0 || read.base >= read.size)
    return false;
  const uint64_t count = (read.size - read.base + read.segment_size - 1) / read.segment_size;
  if (marks.size() != count || marks.find_first_not_of("01") != std::string::npos) return false;
  for (char c : marks) read.whole.push_back(c == '1');
  layout = read;
  return true;
}

bool write_segment_record(const ImageDir& dir, const std::string& digest,
                          const SegmentLayout& layout, std::string& error, int& error_code) {
  std::string marks;
  for (bool whole : layout.whole) marks += whole ? '1' : '0';
  const std::string text = digest + "\nsegments " + std::to_string(layout.base) + " " +
                           std::to_string(layout.segment_size) + " " + std::to_string(layout.size) +
                           "\nwhole " + marks + "\n";
  FileError why;
  if (write_file_atomic(dir.resume_record, text, why)) return true;
  error = "cannot write " + dir.resume_record.string() + ": " + why.reason;
  error_code = why.code;
  return false;
}
