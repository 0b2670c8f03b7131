#pragma once

#include <cstdint>
#include <string>

// `s` without leading and trailing blanks (space, tab, CR, LF).
std::string trim(const std::string& s);
// The first blank-separated word of `s`; empty when there is none.
std::string first_token(const std::string& s);
// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool starts_with_nocase(const std::string& text, const char* prefix);

// 512 B, 40 KB, 700 MB, 1.5 GB (units of 1024).
std::string format_size(uint64_t n);

// The current time in UTC, such as 2024-05-01T12:34:56Z; empty if the clock cannot be read.
std::string utc_timestamp();

// `text` with every control shown as one "?": the bytes below 0x20 and 0x7f, the C1 controls
// (U+0080 to U+009F, and a byte 0x80 to 0x9F of no UTF-8 character, as an 8-bit terminal reads
// it) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), so that texts from the
// index, the state directory or the server keep a line to one line, in its order, and cannot
// drive a terminal. Other bytes of no UTF-8 character pass as they are.
std::string printable_text(const std::string& text);
