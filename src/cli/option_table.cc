#include "cli/option_table.h"

#include <utility>

#include "base/minisign.h"
#include "base/mirror_rule.h"
#include "build_config.h"

namespace {

using Value = const std::string&;
using Error = std::string&;

// The options whose value is taken as it is written.
template <auto Field>
bool set_verbatim(Options& o, Value value, Error) {
  o.*Field = value;
  return true;
}

bool set_mirror(Options& o, Value value, Error error) {
  MirrorRule rule;
  if (!parse_mirror_rule(value, rule, error)) return false;
  o.mirrors.push_back(std::move(rule));
  return true;
}

bool set_trust_key(Options& o, Value value, Error error) {
  MinisignKey key;
  if (!parse_trust_key(value, key, error)) {
    error = "--trust-key: " + error;
    return false;
  }
  o.trust_keys.push_back(key);
  return true;
}

const OptionRow kRows[] = {
    {"--state", nullptr, OptionKind::value, "DIR",
     "state directory (default $WRENHOLLOW_EMULATOR_HOME,\n"
     "else $XDG_DATA_HOME/wrenhollow-emulator,\n"
     "else ~/.local/share/wrenhollow-emulator)",
     set_verbatim<&Options::state_dir>, nullptr},
    {"--index-url", nullptr, OptionKind::value, "URL",
     "image index (default $WRENHOLLOW_EMULATOR_INDEX_URL,\n"
     "else " WRENHOLLOW_INDEX_URL ")",
     set_verbatim<&Options::index_url>, nullptr},
    {"--default-id", nullptr, OptionKind::value, "ID",
     "image to preselect when none was used before", set_verbatim<&Options::default_id>, nullptr},
    {"--fallback-url", nullptr, OptionKind::value, "URL",
     "image to offer when the index cannot be fetched", set_verbatim<&Options::fallback_url>,
     nullptr},
    {"--app-version", nullptr, OptionKind::value, "STR",
     "emulator version, shown in the window title", set_verbatim<&Options::app_version>, nullptr},
    {"--ca-bundle", nullptr, OptionKind::value, "FILE",
     "CA certificates to use if the host has none", set_verbatim<&Options::ca_bundle>, nullptr},
    {"--mirror", nullptr, OptionKind::repeatable, "FROM=TO",
     "download images whose URL begins with FROM from TO\n"
     "(repeatable; default $WRENHOLLOW_EMULATOR_MIRRORS)",
     set_mirror, [](Options& o) { o.mirrors.clear(); }},
    // Trusted keys are never cleared: those of every source add up.
    {"--trust-key", nullptr, OptionKind::repeatable, "KEY",
     "minisign key or key file that signs the index\n"
     "(repeatable; also $WRENHOLLOW_EMULATOR_TRUST_KEYS)",
     set_trust_key, nullptr},
    {"--retry", nullptr, OptionKind::value, "N",
     "try a failed image download again N times (default 3)",
     [](Options& o, Value v, Error e) { return set_retries(o.transfer, v, e); }, nullptr},
    {"--retry-max-time", nullptr, OptionKind::value, "S",
     "retry for at most S seconds in all (default 0: no limit)",
     [](Options& o, Value v, Error e) { return set_retry_max_time(o.transfer, v, e); }, nullptr},
    {"--limit-rate", nullptr, OptionKind::value, "RATE",
     "download images at most RATE bytes a second (500K, 20M)",
     [](Options& o, Value v, Error e) { return set_limit_rate(o.transfer, v, e); }, nullptr},
    {"--connections", nullptr, OptionKind::value, "N",
     "download an image over N connections (default 4 for\n"
     "images of 256 MiB or more, else 1)",
     [](Options& o, Value v, Error e) { return set_connections(o.transfer, v, e); }, nullptr},
    {"--netrc-file", nullptr, OptionKind::value, "FILE",
     "server credentials (default ~/.netrc when it exists)",
     [](Options& o, Value v, Error e) { return set_netrc_file(o.transfer, v, e); }, nullptr},
    {"--quiet", "-q", OptionKind::toggle, nullptr,
     "no progress and no notices; errors are still shown",
     [](Options& o, Value v, Error e) { return parse_switch("--quiet", v, o.transfer.quiet, e); },
     nullptr},
    {"--verbose", "-v", OptionKind::toggle, nullptr, "show each HTTP request and response status",
     [](Options& o, Value v, Error e) {
       return parse_switch("--verbose", v, o.transfer.verbose, e);
     },
     nullptr},
};

const OptionTable kTable = {kRows, sizeof kRows / sizeof kRows[0]};

}  // namespace

const OptionTable& global_option_table() { return kTable; }

const OptionRow* find_option(const OptionTable& table, const std::string& name) {
  for (const OptionRow& row : table) {
    if (name == row.name || (row.short_name != nullptr && name == row.short_name)) return &row;
  }
  return nullptr;
}

std::string config_key(const OptionRow& row) { return std::string(row.name).substr(2); }

OptionOutcome set_option(Options& options, const std::string& name, const std::string& value,
                         std::string& error, const OptionTable& table) {
  const OptionRow* row = find_option(table, name);
  if (row == nullptr) {
    error = "unknown option " + name;
    return OptionOutcome::unknown;
  }
  return row->set(options, value, error) ? OptionOutcome::set : OptionOutcome::bad_value;
}

void clear_option(Options& options, const std::string& name, const OptionTable& table) {
  const OptionRow* row = find_option(table, name);
  if (row != nullptr && row->clear != nullptr) row->clear(options);
}
