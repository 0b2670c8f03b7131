/*
 * Trims, splits, compares and renders short texts; apart from the timestamp, which reads the
 * clock, the results come from the arguments.
 */
#include "base/text.h"

#include <stdio.h>
#include <strings.h>
#include <time.h>

#include <cstring>

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size() && is_blank(s[begin])) ++begin;
  if (begin == s.size()) return std::string();
  // The character at `begin` is not blank, so the backward scan stops there at the latest and
  // needs no bounds check.
  size_t end = s.size();
  while (is_blank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string first_token(const std::string& s) {
  std::string t = trim(s);
  size_t cut = 0;
  while (cut < t.size() && !is_blank(t[cut])) ++cut;
  t.resize(cut);
  return t;
}

std::string format_size(uint64_t n) {
  char buf[32];
  const double value = static_cast<double>(n);
  // The unit is chosen before rounding, so one byte less than 1 GB prints as "1024 MB".
  if (n >= (uint64_t{1} << 30)) {
    snprintf(buf, sizeof buf, "%.1f GB", value / 1073741824.0);
  } else if (n >= (uint64_t{1} << 20)) {
    snprintf(buf, sizeof buf, "%.0f MB", value / 1048576.0);
  } else if (n < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else {
    snprintf(buf, sizeof buf, "%.0f KB", value / 1024.0);
  }
  return buf;
}

std::string utc_timestamp() {
  time_t now = time(nullptr);
  struct tm parts;
  char buf[32];
  if (gmtime_r(&now, &parts) == nullptr) return std::string();
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buf, n);
}

std::string printable_text(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 without this cast, and
    // UTF-8 letters would turn into "?".
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}
