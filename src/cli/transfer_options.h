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

// Check and store the value of one option; false with `error` saying what is wrong, and
// `options` then unchanged.
bool set_retries(TransferOptions& options, const std::string& value, std::string& error);
bool set_retry_max_time(TransferOptions& options, const std::string& value, std::string& error);
bool set_limit_rate(TransferOptions& options, const std::string& value, std::string& error);
bool set_connections(TransferOptions& options, const std::string& value, std::string& error);
bool set_netrc_file(TransferOptions& options, const std::string& value, std::string& error);

// The value of the switch `name`: "" (given on the command line), "true", "yes" or "1", or
// "false", "no" or "0". False with `error` for anything else.
bool parse_switch(const std::string& name, const std::string& value, bool& on, std::string& error);

// Bytes per second from curl's notation: digits with an optional K, M or G (1024-based, either
// case). False for 0, junk or a rate beyond 64 bits.
bool parse_rate(const std::string& text, uint64_t& rate);
