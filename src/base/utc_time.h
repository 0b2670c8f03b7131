#pragma once

#include <cstdint>
#include <string>

// `seconds` since the epoch as RFC 3339 UTC text, such as 2024-05-01T12:34:56Z; empty when it
// cannot be rendered.
std::string utc_time_text(int64_t seconds);

// Reads "YYYY-MM-DDTHH:MM:SSZ" (fraction of a second allowed, "Z" or "+00:00") as Unix seconds;
// false for anything else, trailing blanks included.
bool parse_utc_time(const std::string& text, int64_t& seconds);
