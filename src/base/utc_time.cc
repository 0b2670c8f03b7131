/*
 * Converts between Unix seconds and RFC 3339 UTC text. Parsing moves one shared position through
 * the fixed-width fields, checks the zone and the ranges, and only then computes the seconds with
 * its own calendar arithmetic, so the local time zone plays no part.
 */
#include "base/utc_time.h"

#include <cctype>
#include <ctime>

std::string utc_time_text(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  char buf[32];
  if (gmtime_r(&when, &parts) == nullptr) return std::string();
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buf, n);
}

namespace {

// Needs exactly `count` digits; on failure `pos` and `value` are left partly advanced, so the
// caller has to give up.
bool read_digits(const std::string& text, size_t& pos, size_t count, int& value) {
  value = 0;
  for (size_t i = 0; i < count; ++i, ++pos) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    value = value * 10 + (text[pos] - '0');
  }
  return true;
}

// Also takes the lower case of `c`, so "t" passes for "T"; "-" and ":" match only themselves.
bool expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || (text[pos] != c && text[pos] != std::tolower(c))) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: January of year 0
  // becomes y = -1 and era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool parse_utc_time(const std::string& text, int64_t& seconds) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second))
    return false;
  // The fraction is checked but dropped, so 56.9 seconds counts as 56; a dot without digits is
  // refused.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t digits = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == digits) return false;
  }
  const std::string zone = text.substr(pos);
  if (zone != "Z" && zone != "z" && zone != "+00:00") return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // The month was checked first, which keeps this table index in range.
  if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  // 60: a leap second, which counts as the next one.
  if (hour > 23 || minute > 59 || second > 60) return false;
  seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}
