#pragma once

#include <cstdint>
#include <string>

// The command line of the publisher.
struct PublishOptions {
  std::string site_dir;
  std::string base_url;  // empty: image URLs stay relative to the index
  std::string key_file;  // empty: the index is written unsigned
  std::string expires;   // as given: a duration such as "30d", or an RFC 3339 UTC time
  bool zsync = true;
  bool dry_run = false;
  bool help = false;
  bool version = false;
};

// Reads `argv` after the program name. False with `error` for a usage error.
bool parse_publish_options(int argc, char** argv, PublishOptions& options, std::string& error);

// The instant `text` names, in Unix seconds: "<n>s", "<n>m", "<n>h", "<n>d" or "<n>w" from `now`,
// or an RFC 3339 UTC time. False with `error` when it is neither.
bool parse_expiry(const std::string& text, int64_t now, int64_t& expires, std::string& error);

// The usage text, ending with a newline.
std::string publish_usage();
