#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mirror_rule.h"
#include "catalog/session.h"
#include "cli/command_help.h"
#include "cli/usage.h"
#include "console/console.h"
#include "net/http.h"
#include "store/layout.h"

namespace fs = std::filesystem;

namespace {

// A variable that is set to the empty string counts as unset.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Stores the value of a value-taking global option; false when `name` is none of them.
bool set_option(Options& options, const std::string& name, const std::string& value) {
  if (name == "--state") {
    options.state_dir = value;
  } else if (name == "--index-url") {
    options.index_url = value;
  } else if (name == "--default-id") {
    options.default_id = value;
  } else if (name == "--fallback-url") {
    options.fallback_url = value;
  } else if (name == "--app-version") {
    options.app_version = value;
  } else if (name == "--ca-bundle") {
    options.ca_bundle = value;
  } else {
    return false;
  }
  return true;
}

// The variable is a fallback for a fleet; rules on the command line replace it whole.
bool read_mirror_variable(Options& options) {
  const char* text = env_value("WRENHOLLOW_EMULATOR_MIRRORS");
  if (!options.mirrors.empty() || text == nullptr) return true;
  std::string error;
  if (parse_mirror_rules(text, options.mirrors, error)) return true;
  print_message(std::string("WRENHOLLOW_EMULATOR_MIRRORS: ") + error);
  return false;
}

int usage_error() {
  print_usage(stderr);
  return static_cast<int>(ExitCode::usage);
}

// "help [COMMAND]"; touches neither the state directory nor the network.
int print_help(const std::vector<std::string>& args) {
  if (args.empty()) {
    print_usage(stdout);
    return static_cast<int>(ExitCode::ok);
  }
  if (args.size() > 1) {
    print_message("help: expected at most one command");
    return static_cast<int>(ExitCode::usage);
  }
  const char* text = command_help(args[0]);
  if (text == nullptr) {
    print_message("help: unknown command " + args[0]);
    return static_cast<int>(ExitCode::usage);
  }
  std::fputs(text, stdout);
  return static_cast<int>(ExitCode::ok);
}

bool asks_for_help(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

}  // namespace

fs::path resolve_state_dir() {
  if (const char* home = env_value("WRENHOLLOW_EMULATOR_HOME")) return fs::path(home);
  if (const char* data = env_value("XDG_DATA_HOME")) return fs::path(data) / "wrenhollow-emulator";
  // An empty HOME is kept as is, which makes the directory relative to the working directory.
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local/share/wrenhollow-emulator";
}

int run_launcher(int argc, char** argv, const Command* commands, int command_count) {
  // A closed standard output must fail the write, which the commands report, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.state_dir = resolve_state_dir();
  options.app_version = launcher_version;
  const char* env_url = env_value("WRENHOLLOW_EMULATOR_INDEX_URL");
  options.index_url = env_url != nullptr ? env_url : default_index_url;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty()) return usage_error();

  size_t i = 0;
  while (true) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return static_cast<int>(ExitCode::ok);
    }
    if (arg == "--version") {
      std::printf("%s\n", launcher_version);
      return static_cast<int>(ExitCode::ok);
    }
    // Every option takes a value, so one that ends the line is a usage error, known or not.
    if (i + 1 == args.size()) return usage_error();
    if (arg == "--mirror") {
      MirrorRule rule;
      std::string error;
      if (!parse_mirror_rule(args[i + 1], rule, error)) {
        print_message(error);
        return static_cast<int>(ExitCode::usage);
      }
      options.mirrors.push_back(std::move(rule));
    } else if (!set_option(options, arg, args[i + 1])) {
      print_message("unknown option " + arg);
      return static_cast<int>(ExitCode::usage);
    }
    i += 2;
    if (i == args.size()) return usage_error();
  }
  if (!read_mirror_variable(options)) return static_cast<int>(ExitCode::usage);
  const std::string command = args[i];
  const std::vector<std::string> command_args(args.begin() + i + 1, args.end());
  if (asks_for_help(command_args) && command_help(command) != nullptr) return print_help({command});
  if (command == "help") return print_help(command_args);

  init_http();
  Session session(std::move(options));

  std::string error;
  if (!prepare_state_dir(session.state_dir, error)) {
    print_message(error);
    return static_cast<int>(ExitCode::error);
  }

  for (int c = 0; c < command_count; ++c) {
    if (command != commands[c].name) continue;
    if (commands[c].handler == nullptr) return static_cast<int>(ExitCode::ok);
    return commands[c].handler(session, command_args);
  }
  print_message("unknown command " + command);
  return static_cast<int>(ExitCode::usage);
}
