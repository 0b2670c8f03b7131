#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "cli/transfer_options.h"
#include "net/http_options.h"

// The global options of one run, as the command line, the environment and the configuration
// files give them; each is set through its row of the option table (option_table.h).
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

// The transfer settings of the run: the CA bundle, the mirrors, a user agent naming
// `app_version`, the retry, rate and stall settings and, with --verbose, the trace on standard
// error. The netrc is read apart (netrc_file.h).
HttpOptions http_options(const Options& options);
