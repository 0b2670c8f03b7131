#include "cli/transfer_options.h"

#include <cctype>
#include <limits>

namespace {

// Digits only, at most `most`; false for anything else, leading signs and spaces included.
bool parse_count(const std::string& text, long most, long& value) {
  // Eighteen digits stay below 10^18, so the loop cannot overflow a 64-bit long. Leading zeros
  // count towards the limit.
  if (text.empty() || text.size() > 18) return false;
  long n = 0;
  for (char c : text) {
    // isdigit is undefined for a negative char, which a byte above 127 is where char is signed,
    // hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  if (n > most) return false;
  value = n;
  return true;
}

std::string invalid(const std::string& name, const std::string& value, const std::string& want) {
  return "invalid " + name + " value \"" + value + "\": expected " + want;
}

}  // namespace

bool parse_rate(const std::string& text, uint64_t& rate) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // One character at most may follow the digits, so "500KB" fails here.
  if (digits == 0 || digits > 20 || text.size() > digits + 1) return false;
  unsigned shift = 0;
  if (text.size() == digits + 1) {
    switch (std::toupper(static_cast<unsigned char>(text[digits]))) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
  }
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a digit 5 still gives the 64-bit maximum, a 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  // The shifted maximum is the largest count that loses no bits: 17179869183 for G. "20M" passes
  // and gives 20 << 20 = 20971520.
  if (n == 0 || n > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  rate = n << shift;
  return true;
}

bool set_retries(TransferOptions& options, const std::string& value, std::string& error) {
  long count = 0;
  if (!parse_count(value, kMostRetries, count)) {
    error = invalid("--retry", value, "a count from 0 to " + std::to_string(kMostRetries));
    return false;
  }
  options.retries = static_cast<int>(count);
  return true;
}

bool set_retry_max_time(TransferOptions& options, const std::string& value, std::string& error) {
  long seconds = 0;
  if (!parse_count(value, kLongestRetrySeconds, seconds)) {
    error = invalid("--retry-max-time", value,
                    "seconds from 0 to " + std::to_string(kLongestRetrySeconds) + " (0: no limit)");
    return false;
  }
  options.retry_max_seconds = seconds;
  return true;
}

bool set_limit_rate(TransferOptions& options, const std::string& value, std::string& error) {
  uint64_t rate = 0;
  if (!parse_rate(value, rate)) {
    error = invalid("--limit-rate", value, "bytes per second above 0, such as 500K, 20M or 1G");
    return false;
  }
  options.limit_rate = rate;
  return true;
}

bool set_connections(TransferOptions& options, const std::string& value, std::string& error) {
  long count = 0;
  if (!parse_count(value, kMostConnections, count) || count == 0) {
    error =
        invalid("--connections", value, "a count from 1 to " + std::to_string(kMostConnections));
    return false;
  }
  options.connections = static_cast<int>(count);
  return true;
}

bool set_netrc_file(TransferOptions& options, const std::string& value, std::string& error) {
  if (value.empty()) {
    error = invalid("--netrc-file", value, "a file name");
    return false;
  }
  options.netrc_file = value;
  return true;
}

bool parse_switch(const std::string& name, const std::string& value, bool& on, std::string& error) {
  if (value.empty() || value == "true" || value == "yes" || value == "1") {
    on = true;
  } else if (value == "false" || value == "no" || value == "0") {
    on = false;
  } else {
    error = invalid(name, value, "true or false");
    return false;
  }
  return true;
}
