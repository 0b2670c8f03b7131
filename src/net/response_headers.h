#pragma once

#include <string>

// What a transfer learns from the header lines of the last response (a redirect's, an interim
// answer's and a proxy's are replaced by the next status line).
struct ResponseHeaders {
  long status = 0;
  long retry_after_seconds = -1;  // -1: none, or not a delay or a date
  std::string content_type;
  std::string content_range;
  bool ended = false;  // the blank line after them came
};

// Takes one header line as libcurl hands it over, line break included.
void read_response_header(ResponseHeaders& headers, const std::string& line);

// A Retry-After value: delay seconds or an HTTP date; -1 when it is neither.
long parse_retry_after(const std::string& value);
