#pragma once

#include <string>
#include <vector>

// One "machine" (or the "default") block of a netrc file.
struct NetrcMachine {
  std::string host;  // empty for "default"
  std::string login;
  std::string password;
};

// The most a netrc file may hold; it names a few hosts, never megabytes.
inline constexpr unsigned long kNetrcFileLimit = 64ul << 10;

// Parses netrc `text` ("machine", "default", "login", "password", "account" and "macdef"
// blocks, tokens quoted or not). False with `error` naming the block when one has a login but
// no password, or a password but no login; `machines` is then untouched. Never names a password.
bool parse_netrc(const std::string& text, std::vector<NetrcMachine>& machines, std::string& error);

// The block for `host` (compared without case), else the "default" block; null when neither.
const NetrcMachine* find_netrc_machine(const std::vector<NetrcMachine>& machines,
                                       const std::string& host);
