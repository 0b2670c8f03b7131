/*
 * Parses response header lines one at a time into a ResponseHeaders that the caller keeps between
 * calls, so lines must come in the order received. A status line clears what an earlier response
 * left, and the lines after it fill the fields in again.
 */
#include "net/response_headers.h"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace {

// Longer than any wait anyone honours: the retry policy caps it anyway.
constexpr long kLongestRetryAfter = 999999999;

std::string value_after_colon(const std::string& line, size_t colon) {
  return trim(line.substr(colon + 1));
}

}  // namespace

long parse_retry_after(const std::string& text) {
  const std::string value = trim(text);
  if (value.empty()) return -1;
  // At most nine digits reach std::stol, so even a 32-bit long cannot overflow; ten or more,
  // leading zeros included, give the cap.
  if (value.find_first_not_of("0123456789") == std::string::npos)
    return value.size() > 9 ? kLongestRetryAfter : std::stol(value);
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  const time_t now = time(nullptr);
  // A date 90 seconds ahead gives 90; one already past gives 0, which stays distinct from -1.
  return when > now ? static_cast<long>(std::min<time_t>(when - now, kLongestRetryAfter)) : 0;
}

void read_response_header(ResponseHeaders& headers, const std::string& line) {
  if (starts_with_nocase(line, "HTTP/")) {
    headers = ResponseHeaders();
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      headers.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return;
  }
  if (line == "\r\n" || line == "\n") {
    headers.ended = true;
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  // Prefix and length together match the whole name in any letter case, so a longer name that
  // merely begins this way is passed by.
  if (starts_with_nocase(name, "Retry-After") && name.size() == 11)
    headers.retry_after_seconds = parse_retry_after(value_after_colon(line, colon));
  else if (starts_with_nocase(name, "Content-Type") && name.size() == 12)
    headers.content_type = value_after_colon(line, colon);
  else if (starts_with_nocase(name, "Content-Range") && name.size() == 13)
    headers.content_range = value_after_colon(line, colon);
}
