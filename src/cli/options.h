#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "cli/option_table.h"
#include "cli/transfer_options.h"
#include "net/http_options.h"

// The global options of one run, as the command line, the environment and the configuration
// files give them; each is set through its row of global_option_table().
struct Options {
  std::filesystem::path state_dir;
  std::string index_url;
  std::string default_id;
  std::string fallback_url;
  std::string app_version;
  std::string ca_bundle;
  std::vector<MirrorRule> mirrors;
  TransferOptions transfer;  // the options that shape a download, -q and -v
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

// Sets the global option `name` of `table` (its long form, or its short one) from `value`, for
// the command line and the configuration files alike, through its row's setter: a switch takes
// "", "true" or "false"; a repeatable option gains one more value. Unless `set`, the options are
// unchanged and `error` holds the message the command line prints.
OptionOutcome set_option(Options& options, const std::string& name, const std::string& value,
                         std::string& error, const OptionTable& table = global_option_table());

// Empties the repeatable option `name` when its row says how (clear_option of OptionRow), so that
// a source of higher precedence replaces the values of the lower ones whole; other options are
// left as they are.
void clear_option(Options& options, const std::string& name,
                  const OptionTable& table = global_option_table());

// The transfer settings of the run: the CA bundle, the mirrors, a user agent naming
// `app_version`, the retry, rate and stall settings and, with --verbose, the trace on standard
// error. The netrc is read apart (netrc_file.h).
HttpOptions http_options(const Options& options);
