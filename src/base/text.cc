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

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 for a byte that begins none.
size_t utf8_sequence_at(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  // The range of the second byte follows the lead byte; the later ones are 0x80 to 0xbf.
  size_t length = 0;
  unsigned low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

// Whether the character of `length` bytes at `at` is a control a terminal acts on: C0 and DEL;
// C1 (U+0080 to U+009F), which some read as escape sequences (U+009B as CSI); and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which
// reorder what follows them.
bool is_control_at(const std::string& text, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0) < 0x20 || byte(0) == 0x7f;
  if (length == 2) return byte(0) == 0xc2 && byte(1) <= 0x9f;
  if (length != 3 || byte(0) != 0xe2) return false;
  return (byte(1) == 0x80 && byte(2) >= 0xaa && byte(2) <= 0xae) ||
         (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

}  // namespace

std::string printable_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_at(text, i);
    if (length == 0) {
      // A byte of no character passes, unless an 8-bit terminal would take it as C1.
      const unsigned char byte = static_cast<unsigned char>(text[i++]);
      out += byte <= 0x9f ? '?' : static_cast<char>(byte);
    } else if (is_control_at(text, i, length)) {
      out += '?';
      i += length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}
