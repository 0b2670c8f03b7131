#pragma once

#include <cstdint>
#include <string>

// The global options that shape a download, as the command line or a config file gives them.
struct TransferOptions {
  int retries = 3;
  long retry_max_seconds = 0;  // 0: no limit
  uint64_t limit_rate = 0;     // bytes per second; 0: no limit
  int connections = 0;         // per image download; 0: chosen by the image's size
  std::string netrc_file;      // empty: "~/.netrc" when it exists
  bool quiet = false;
  bool verbose = false;
};

// The most retries and the longest retry time accepted: a day of waiting is already absurd.
inline constexpr long kMostRetries = 1000;
inline constexpr long kLongestRetrySeconds = 86400;
// More connections to one server than this only crowd it.
inline constexpr long kMostConnections = 16;

// True when `name` (a long form, such as "--retry") is one of the options above that take a
// value, or one of the two switches.
bool is_transfer_option(const std::string& name);
bool is_transfer_switch(const std::string& name);

// The long form of a switch's short form ("-q" gives "--quiet"); `name` itself otherwise.
std::string long_switch_name(const std::string& name);

// Checks and stores `value` for the option `name`; a switch takes "", "true" or "false". False
// with `error` saying what is wrong; `options` is then unchanged.
bool set_transfer_option(TransferOptions& options, const std::string& name,
                         const std::string& value, std::string& error);

// Bytes per second from curl's notation: digits with an optional K, M or G (1024-based, either
// case). False for 0, junk or a rate beyond 64 bits.
bool parse_rate(const std::string& text, uint64_t& rate);
