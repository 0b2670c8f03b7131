#pragma once

#include <cstdint>
#include <string>

// `seconds` since the epoch as RFC 3339 UTC text, such as 2024-05-01T12:34:56Z; empty when it
// cannot be rendered.
std::string utc_time_text(int64_t seconds);

// The seconds since the epoch of exactly the form utc_time_text writes; false for anything
// else, trailing blanks included.
bool parse_utc_time(const std::string& text, int64_t& seconds);
