#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/byte_range.h"

// Stores `size` bytes at `offset` of the target; false stops the body with the errno in `error`.
using RangeStore = std::function<bool(uint64_t offset, const char* data, size_t size, int& error)>;

// Reads a multipart/byteranges body strictly: its parts must be exactly `expected`, in that
// order, of a file of `file_size` bytes, between delimiters of `boundary`.
struct ByterangesReader {
  std::string boundary;
  std::vector<ByteRange> expected;
  uint64_t file_size = 0;
  RangeStore store;
  enum class State { head, data, done, failed } state = State::head;
  std::string pending;  // delimiter and part headers not yet complete
  size_t part = 0;      // parts stored whole so far
  uint64_t at = 0;      // where the next byte of the current part goes
  uint64_t left = 0;    // bytes of the current part still to come
  int write_error = 0;  // errno of a store that failed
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

// True when the body ended with its closing delimiter after every expected part; otherwise
// sets `error`.
bool finish_byteranges(ByterangesReader& reader);
