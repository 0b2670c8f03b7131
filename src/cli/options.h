#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "net/http.h"

// The global options of one run, as the command line and the environment give them.
struct Options {
  std::filesystem::path state_dir;
  std::string index_url;
  std::string default_id;
  std::string fallback_url;
  std::string app_version;
  std::string ca_bundle;
  std::vector<MirrorRule> mirrors;
  std::vector<MinisignKey> trust_keys;  // "--trust-key", then $WRENHOLLOW_EMULATOR_TRUST_KEYS
};

// The state directory named by the environment.
std::filesystem::path resolve_state_dir();

// Stores `value` verbatim in the field of the value-taking global option `name`; false when
// `name` is none of them ("--mirror" is parsed apart, since its value can be refused).
bool set_option(Options& options, const std::string& name, const std::string& value);

// The transfer settings of the run: the CA bundle, the mirrors, and a user agent naming
// `app_version`.
HttpOptions http_options(const Options& options);
