/*
 * Turns the text of a download option into a checked field of TransferOptions. set_transfer_option
 * maps a short switch to its long form, hands the value to parse_count, parse_rate or
 * parse_switch, and assigns the field only once the value has passed. Each refusal returns before
 * that assignment and leaves a message in `error`.
 */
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

bool parse_switch(const std::string& text, bool& value) {
  // An empty value turns the switch on. The match is case-sensitive, so "True" is refused.
  if (text.empty() || text == "true" || text == "yes" || text == "1") {
    value = true;
  } else if (text == "false" || text == "no" || text == "0") {
    value = false;
  } else {
    return false;
  }
  return true;
}

std::string invalid(const std::string& name, const std::string& value, const std::string& want) {
  return "invalid " + name + " value \"" + value + "\": expected " + want;
}

}  // namespace

bool is_transfer_option(const std::string& name) {
  return name == "--retry" || name == "--retry-max-time" || name == "--limit-rate" ||
         name == "--connections" || name == "--netrc-file";
}

// Takes "-q" and "-v" too, since the name is lengthened first; is_transfer_option compares long
// names only.
bool is_transfer_switch(const std::string& name) {
  const std::string long_name = long_switch_name(name);
  return long_name == "--quiet" || long_name == "--verbose";
}

std::string long_switch_name(const std::string& name) {
  if (name == "-q") return "--quiet";
  if (name == "-v") return "--verbose";
  return name;
}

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

bool set_transfer_option(TransferOptions& options, const std::string& name,
                         const std::string& value, std::string& error) {
  const std::string option = long_switch_name(name);
  long count = 0;
  if (option == "--retry") {
    if (!parse_count(value, kMostRetries, count)) {
      error = invalid(option, value, "a count from 0 to " + std::to_string(kMostRetries));
      return false;
    }
    options.retries = static_cast<int>(count);
  } else if (option == "--retry-max-time") {
    if (!parse_count(value, kLongestRetrySeconds, count)) {
      error =
          invalid(option, value,
                  "seconds from 0 to " + std::to_string(kLongestRetrySeconds) + " (0: no limit)");
      return false;
    }
    options.retry_max_seconds = count;
  } else if (option == "--limit-rate") {
    uint64_t rate = 0;
    if (!parse_rate(value, rate)) {
      error = invalid(option, value, "bytes per second above 0, such as 500K, 20M or 1G");
      return false;
    }
    options.limit_rate = rate;
  } else if (option == "--connections") {
    // Zero in the field means that the image's size decides, so a typed 0, which parse_count
    // accepts, is refused separately.
    if (!parse_count(value, kMostConnections, count) || count == 0) {
      error = invalid(option, value, "a count from 1 to " + std::to_string(kMostConnections));
      return false;
    }
    options.connections = static_cast<int>(count);
  } else if (option == "--netrc-file") {
    if (value.empty()) {
      error = invalid(option, value, "a file name");
      return false;
    }
    options.netrc_file = value;
  } else if (option == "--quiet" || option == "--verbose") {
    bool on = false;
    if (!parse_switch(value, on)) {
      error = invalid(option, value, "true or false");
      return false;
    }
    (option == "--quiet" ? options.quiet : options.verbose) = on;
  } else {
    // Quotes the name as it was given, not its long form.
    error = "unknown option " + name;
    return false;
  }
  return true;
}
