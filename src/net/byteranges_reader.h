#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/asked_ranges.h"
#include "net/byte_range.h"

// Reads a multipart/byteranges body strictly, between delimiters of `boundary`, each part with
// its Content-Range; what the parts may carry of the ranges asked for, and where their bytes
// go, is `asked`'s (coalesced parts and any order, each asked range whole and once). A store
// that failed or a range that could not be held stops it as `asked` says.
struct ByterangesReader {
  std::string boundary;
  AskedRanges* asked = nullptr;
  enum class State { head, data, done, failed } state = State::head;
  std::string pending;  // delimiter and part headers not yet complete
  size_t parts = 0;     // parts begun so far
  std::string error;    // why the body was refused
};

// The boundary of a "multipart/byteranges; boundary=..." Content-Type value; empty when the
// value is another type or names no usable boundary.
std::string byteranges_boundary(const std::string& content_type);

// Parses a Content-Range value "bytes FIRST-LAST/TOTAL"; false for anything else.
bool parse_content_range(const std::string& value, ByteRange& range, uint64_t& total);

// Takes the next bytes of the body; false once the body is refused (see `error`) or a store
// failed (see `write_error`).
bool feed_byteranges(ByterangesReader& reader, const char* data, size_t size);

// True when the body ended with its closing delimiter after parts carrying every range asked
// for; otherwise sets `error`.
bool finish_byteranges(ByterangesReader& reader);
