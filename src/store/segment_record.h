#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/image_dir.h"

// How a download in segments cuts the bytes from `base` to `size` of an image, and which
// segments the partial file holds whole. The bytes before `base` were there when it began.
struct SegmentLayout {
  uint64_t base = 0;
  uint64_t segment_size = 0;
  uint64_t size = 0;
  std::vector<bool> whole;
};

// The layout for `connections` connections over the bytes from `base` to `size`: many small
// segments per connection (a request takes several in a row), so that the last requests are
// short and a resume loses little.
SegmentLayout plan_segments(uint64_t base, uint64_t size, int connections);

uint64_t segment_start(const SegmentLayout& layout, size_t index);
uint64_t segment_end(const SegmentLayout& layout, size_t index);

// The bytes before the layout's base and those of its whole segments.
uint64_t bytes_in_place(const SegmentLayout& layout);

// The layout recorded after the digest line of a resume record, as write_segment_record writes
// it; false when the record holds none or one that does not fit an image of `size` bytes (any
// size when `size` is 0).
bool parse_segment_record(const std::string& record_text, uint64_t size, SegmentLayout& layout);

// Rewrites the resume record of `dir` as `digest` followed by `layout`; the digest stays the
// first word, so the record still names the image its partial file belongs to. False with
// "cannot write <path>: <reason>" and `error_code`.
bool write_segment_record(const ImageDir& dir, const std::string& digest,
                          const SegmentLayout& layout, std::string& error, int& error_code);
