#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "cli/transfer_options.h"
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
  TransferOptions transfer;  // --retry, --retry-max-time, --limit-rate, --netrc-file, -q, -v
  std::vector<MinisignKey> trust_keys;  // "--trust-key", then $WRENHOLLOW_EMULATOR_TRUST_KEYS
};

// The state directory named by the environment.
std::filesystem::path resolve_state_dir();

// Stores `value` in the field of the global option `name` (its long form, "-q" and "-v" too):
// verbatim, or checked for the transfer options and switches. False when `name` is none of
// them ("--mirror" is parsed apart, since its value can be refused) or the value is refused.
bool set_option(Options& options, const std::string& name, const std::string& value);

// As above, with `error` saying why: the refused value, or "unknown option NAME".
bool set_option(Options& options, const std::string& name, const std::string& value,
                std::string& error);

// The transfer settings of the run: the CA bundle, the mirrors, a user agent naming
// `app_version`, the retry, rate and stall settings and, with --verbose, the trace on standard
// error. The netrc is read apart (netrc_file.h).
HttpOptions http_options(const Options& options);
