#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "cli/transfer_options.h"
#include "net/http.h"

// The global options of one run, as the command line, the environment and the configuration
// files give them.
struct Options {
  std::filesystem::path state_dir;
  std::string index_url;
  std::string default_id;
  std::string fallback_url;
  std::string app_version;
  std::string ca_bundle;
  std::vector<MirrorRule> mirrors;
  TransferOptions transfer;  // --retry, --retry-max-time, --limit-rate, --netrc-file, -q, -v
  // "--trust-key" of every source, $WRENHOLLOW_EMULATOR_TRUST_KEYS, the build's for its index
  std::vector<MinisignKey> trust_keys;
};

// The state directory when no option, configuration file nor $WRENHOLLOW_EMULATOR_HOME names
// one: $XDG_DATA_HOME/wrenhollow-emulator, else ~/.local/share/wrenhollow-emulator.
std::filesystem::path default_state_dir();

enum class OptionOutcome {
  set,
  unknown,    // `name` is no global option; `error` is "unknown option NAME"
  bad_value,  // the option refuses `value`; `error` says why
};

// Sets the global option `name` (its long form, "-q" and "-v" too) from `value`, for the command
// line and the configuration files alike: verbatim, or checked for the options whose value can
// be refused; a switch takes "", "true" or "false"; a repeatable option ("--mirror") gains one
// more value. Unless `set`, the options are unchanged and `error` holds the message the command
// line prints.
OptionOutcome set_option(Options& options, const std::string& name, const std::string& value,
                         std::string& error);

// Empties the repeatable option `name`, so that a source of higher precedence replaces the
// values of the lower ones whole; other options are left as they are. Trusted keys are never
// cleared: those of every source add up.
void clear_option(Options& options, const std::string& name);

// The transfer settings of the run: the CA bundle, the mirrors, a user agent naming
// `app_version`, the retry, rate and stall settings and, with --verbose, the trace on standard
// error. The netrc is read apart (netrc_file.h).
HttpOptions http_options(const Options& options);
