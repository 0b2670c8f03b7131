#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/mirror_rule.h"
#include "catalog/session.h"
#include "cli/help_command.h"
#include "cli/netrc_file.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "console/console.h"
#include "console/standard_output.h"
#include "net/http.h"
#include "store/layout.h"

namespace {

// The variable is a fallback for a fleet; rules on the command line replace it whole.
bool read_mirror_variable(Options& options) {
  const char* text = std::getenv("WRENHOLLOW_EMULATOR_MIRRORS");
  if (!options.mirrors.empty() || text == nullptr || text[0] == '\0') return true;
  std::string error;
  if (parse_mirror_rules(text, options.mirrors, error)) return true;
  print_message(std::string("WRENHOLLOW_EMULATOR_MIRRORS: ") + error);
  return false;
}

// Keys add up: the command line's, the variable's, and the build's for the built-in index only.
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

struct Launch {
  const Command* const* commands;
  int count;
  Options options;
  std::string command;
  std::vector<std::string> command_args;
};

ExitCode usage_error(const Launch& launch) {
  print_usage(stderr, launch.commands, launch.count);
  return ExitCode::usage;
}

// The global options before the command word; false with `exit` set when the run ends here.
bool parse_global_options(Launch& launch, const std::vector<std::string>& args, ExitCode& exit) {
  if (args.empty()) {
    exit = usage_error(launch);
    return false;
  }
  size_t i = 0;
  while (true) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout, launch.commands, launch.count);
      exit = ExitCode::ok;
      return false;
    }
    if (arg == "--version") {
      std::printf("%s\n", launcher_version);
      exit = ExitCode::ok;
      return false;
    }
    exit = ExitCode::usage;
    if (is_transfer_switch(arg)) {
      std::string error;
      set_option(launch.options, long_switch_name(arg), "", error);
      if (++i == args.size()) {
        usage_error(launch);
        return false;
      }
      continue;
    }
    // Every other option takes a value, so one that ends the line is a usage error.
    if (i + 1 == args.size()) {
      usage_error(launch);
      return false;
    }
    if (arg == "--mirror") {
      MirrorRule rule;
      std::string error;
      if (!parse_mirror_rule(args[i + 1], rule, error)) {
        print_message(error);
        return false;
      }
      // Every user sees the command line (ps); the variable is seen by its owner only.
      if (has_credentials(rule)) {
        print_message(
            "--mirror: credentials are not taken on the command line, where every user "
            "can read them; put the rule in WRENHOLLOW_EMULATOR_MIRRORS");
        return false;
      }
      launch.options.mirrors.push_back(std::move(rule));
    } else if (arg == "--trust-key") {
      MinisignKey key;
      std::string error;
      if (!parse_trust_key(args[i + 1], key, error)) {
        print_message("--trust-key: " + error);
        return false;
      }
      launch.options.trust_keys.push_back(key);
    } else {
      std::string error;
      if (!set_option(launch.options, arg, args[i + 1], error)) {
        print_message(error);
        return false;
      }
    }
    i += 2;
    if (i == args.size()) {
      usage_error(launch);
      return false;
    }
  }
  if (!read_mirror_variable(launch.options) || !read_trust_keys(launch.options)) {
    exit = ExitCode::usage;
    return false;
  }
  launch.command = args[i];
  launch.command_args.assign(args.begin() + i + 1, args.end());
  return true;
}

ExitCode launch_command(Launch& launch) {
  const Command* command = find_command(launch.commands, launch.count, launch.command);
  if (command != nullptr && asks_for_help(launch.command_args))
    return print_help(launch.commands, launch.count, {launch.command});
  if (command != nullptr && command->handler == nullptr)
    return print_help(launch.commands, launch.count, launch.command_args);

  const Options& o = launch.options;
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
  if (!prepare_state_dir(session.state_dir, error)) {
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

int run_launcher(int argc, char** argv, const Command* const* commands, int command_count) {
  reserve_standard_descriptors();
  // A closed standard output must fail the write, which the commands report, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Launch launch{commands, command_count, Options(), std::string(), {}};
  launch.options.state_dir = resolve_state_dir();
  launch.options.app_version = launcher_version;
  const char* env_url = std::getenv("WRENHOLLOW_EMULATOR_INDEX_URL");
  launch.options.index_url = env_url != nullptr && env_url[0] != '\0' ? env_url : default_index_url;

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
