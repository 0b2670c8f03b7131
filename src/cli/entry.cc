#include "cli/entry.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/mirror_rule.h"
#include "base/option_word.h"
#include "catalog/session.h"
#include "cli/ca_bundle_files.h"
#include "cli/config_file.h"
#include "cli/help_command.h"
#include "cli/netrc_file.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "console/console.h"
#include "console/standard_output.h"
#include "net/http.h"
#include "store/layout.h"

namespace {

// The variable is a fallback for a fleet; rules on the command line replace it whole, and it
// replaces those of the configuration files.
bool read_mirror_variable(Options& options) {
  const char* text = std::getenv("WRENHOLLOW_EMULATOR_MIRRORS");
  if (text == nullptr || text[0] == '\0') return true;
  std::vector<MirrorRule> rules;
  std::string error;
  if (parse_mirror_rules(text, rules, error)) {
    options.mirrors = std::move(rules);
    return true;
  }
  print_message(std::string("WRENHOLLOW_EMULATOR_MIRRORS: ") + error);
  return false;
}

// The variables that stand between the configuration files and the command line.
void read_environment(Options& options) {
  const char* home = std::getenv("WRENHOLLOW_EMULATOR_HOME");
  if (home != nullptr && home[0] != '\0') options.state_dir = home;
  const char* url = std::getenv("WRENHOLLOW_EMULATOR_INDEX_URL");
  if (url != nullptr && url[0] != '\0') options.index_url = url;
}

// Keys add up: those of the files and the command line, the variable's, and the build's for the
// built-in index only.
bool read_trust_keys(Options& options) {
  std::string error;
  const char* text = std::getenv("WRENHOLLOW_EMULATOR_TRUST_KEYS");
  if (text != nullptr && !parse_trust_key_list(text, options.trust_keys, error)) {
    print_message(std::string("WRENHOLLOW_EMULATOR_TRUST_KEYS: ") + error);
    return false;
  }
  if (options.index_url == default_index_url &&
      !parse_trust_key_list(default_index_keys, options.trust_keys, error)) {
    print_message("the built-in index keys: " + error);
    return false;
  }
  return true;
}

bool asks_for_help(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

// A global option as the command line gave it.
struct GivenOption {
  std::string name;
  std::string value;
};

struct Launch {
  const Command* const* commands;
  int count;
  const OptionTable* table;
  Options options;
  std::vector<GivenOption> given;  // in command-line order, each value already accepted
  std::string command;
  std::vector<std::string> command_args;
};

ExitCode usage_error(const Launch& launch) {
  print_usage(stderr, launch.commands, launch.count, *launch.table);
  return ExitCode::usage;
}

// The option that `args[i]` starts, with its value; moves `i` past it. False with `exit` set
// when the run ends here.
bool take_global_option(Launch& launch, const std::vector<std::string>& args, size_t& i,
                        ExitCode& exit) {
  exit = ExitCode::usage;
  // No command word can follow an option that ends the line, whatever the option.
  if (i + 1 == args.size()) {
    usage_error(launch);
    return false;
  }
  std::string name = args[i];
  std::string value;
  const bool joined = split_option_word(args[i], name, value);
  const OptionRow* row = find_option(*launch.table, name);
  if (row == nullptr || (joined && row->kind == OptionKind::toggle)) {
    print_message("unknown option " + args[i]);
    return false;
  }
  // "NAME=" is a missing value, as is an option whose value would be the command word.
  if (row->kind != OptionKind::toggle && (joined ? value.empty() : i + 2 == args.size())) {
    usage_error(launch);
    return false;
  }
  if (row->kind != OptionKind::toggle && !joined) value = args[++i];
  // Checked here, in command-line order; applied over the other sources later.
  Options scratch;
  std::string error;
  if (set_option(scratch, row->name, value, error, *launch.table) != OptionOutcome::set) {
    print_message(error);
    return false;
  }
  // Every user sees the command line (ps); the variable and the files are seen by their owner.
  if (!scratch.mirrors.empty() && has_credentials(scratch.mirrors.back())) {
    print_message(
        "--mirror: credentials are not taken on the command line, where every user "
        "can read them; put the rule in WRENHOLLOW_EMULATOR_MIRRORS");
    return false;
  }
  launch.given.push_back(GivenOption{row->name, value});
  ++i;
  return true;
}

// The global options before the command word; false with `exit` set when the run ends here.
bool parse_global_options(Launch& launch, const std::vector<std::string>& args, ExitCode& exit) {
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout, launch.commands, launch.count, *launch.table);
      exit = ExitCode::ok;
      return false;
    }
    if (arg == "--version") {
      std::printf("%s\n", launcher_version);
      exit = ExitCode::ok;
      return false;
    }
    if (!take_global_option(launch, args, i, exit)) return false;
  }
  if (i == args.size()) {
    exit = usage_error(launch);
    return false;
  }
  launch.command = args[i];
  launch.command_args.assign(args.begin() + i + 1, args.end());
  return true;
}

// Every source of the options, lowest precedence first: the build's defaults (already in
// `launch.options`), the system file, the user file, the environment, the command line.
bool apply_option_sources(Launch& launch) {
  Options& o = launch.options;
  std::vector<std::string> warnings;
  apply_config_file(system_config_path(), ConfigFileKind::system, o, warnings, *launch.table);
  apply_config_file(user_config_path(), ConfigFileKind::user, o, warnings, *launch.table);
  for (const std::string& warning : warnings) print_message(warning);
  read_environment(o);
  bool line_has_mirror = false;
  for (const GivenOption& g : launch.given)
    line_has_mirror = line_has_mirror || g.name == "--mirror";
  if (!line_has_mirror && !read_mirror_variable(o)) return false;
  std::vector<std::string> seen;
  for (const GivenOption& g : launch.given) {
    if (std::find(seen.begin(), seen.end(), g.name) == seen.end()) {
      seen.push_back(g.name);
      clear_option(o, g.name, *launch.table);
    }
    std::string error;
    set_option(o, g.name, g.value, error, *launch.table);
  }
  return read_trust_keys(o);
}

bool report_ca_bundles(const std::string& given) {
  std::string error;
  std::vector<std::string> warnings;
  const bool usable = check_ca_bundles(given, error, warnings);
  for (const std::string& warning : warnings) print_message(warning);
  if (!usable) print_message(error);
  return usable;
}

ExitCode launch_command(Launch& launch) {
  const Command* command = find_command(launch.commands, launch.count, launch.command);
  if (command != nullptr && asks_for_help(launch.command_args))
    return print_help(launch.commands, launch.count, {launch.command}, *launch.table);
  if (command != nullptr && command->handler == nullptr)
    return print_help(launch.commands, launch.count, launch.command_args, *launch.table);

  if (!apply_option_sources(launch)) return ExitCode::usage;
  const Options& o = launch.options;
  if (!report_ca_bundles(o.ca_bundle)) return ExitCode::usage;
  set_quiet(o.transfer.quiet);
  NetrcLoad netrc = load_netrc(o.transfer.netrc_file);
  if (!netrc.error.empty()) {
    print_message(netrc.error + (netrc.given ? "" : "; going on without it"));
    if (netrc.given) return ExitCode::usage;
  }
  Session session(o.state_dir, o.index_url, http_options(o));
  session.http.netrc = std::move(netrc.machines);
  session.default_id = o.default_id;
  session.fallback_url = o.fallback_url;
  session.app_version = o.app_version;
  session.trust_keys = o.trust_keys;

  std::string error;
  std::vector<std::string> warnings;
  const bool prepared = prepare_state_dir(session.state_dir, error, warnings);
  for (const std::string& warning : warnings) print_message("warning: " + warning);
  if (!prepared) {
    print_message(error);
    return ExitCode::error;
  }
  if (command == nullptr) {
    print_message("unknown command " + launch.command);
    return ExitCode::usage;
  }
  return command->handler(session, launch.command_args);
}

// Stars over the password of a URL in `arg`, in place, so that the process list shows none.
void hide_password(char* arg) {
  char* scheme_end = std::strstr(arg, "://");
  if (scheme_end == nullptr) return;
  char* authority = scheme_end + 3;
  char* end = authority + std::strcspn(authority, "/?#");
  char* at = nullptr;
  for (char* c = authority; c < end; ++c) {
    if (*c == '@') at = c;
  }
  if (at == nullptr) return;
  char* colon =
      static_cast<char*>(std::memchr(authority, ':', static_cast<size_t>(at - authority)));
  if (colon == nullptr) return;
  for (char* c = colon + 1; c < at; ++c) *c = '*';
}

}  // namespace

int run_launcher(int argc, char** argv, const Command* const* commands, int command_count,
                 const OptionTable& options) {
  reserve_standard_descriptors();
  // A closed standard output must fail the write, which the commands report, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Launch launch{commands, command_count, &options, Options(), {}, std::string(), {}};
  launch.options.state_dir = default_state_dir();
  launch.options.app_version = launcher_version;
  launch.options.index_url = default_index_url;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    hide_password(argv[i]);
  }
  ExitCode exit = ExitCode::ok;
  if (parse_global_options(launch, args, exit)) exit = launch_command(launch);
  // Whatever the command said, output that did not arrive is a failure (a full disk, a closed
  // pipe): the wrapper must not act on half a list or a lost "id=" line.
  std::string reason;
  if (!standard_output_intact(reason)) {
    print_message("cannot write to standard output: " + reason);
    return static_cast<int>(ExitCode::error);
  }
  return static_cast<int>(exit);
}
