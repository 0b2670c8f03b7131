#pragma once

#include <initializer_list>
#include <string>
#include <utility>

// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_text(const std::string& text);

// One object of an array, laid out as the library's two-space dump lays it out; each member's
// value is JSON text already, and the members come in the order given (the callers' byte order).
std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members);

// Writes a JSON array to standard output one element at a time, so that a long one is never
// held whole.
struct JsonArrayPrinter {
  bool empty = true;
  void add(const std::string& object);
  void finish();
};
