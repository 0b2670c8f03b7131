#include "cli/help_command.h"

#include <cstdio>

#include "cli/usage.h"
#include "console/console.h"

// The match is exact: no prefixes and no folding of case.
const Command* find_command(const Command* const* commands, int count, const std::string& name) {
  for (int c = 0; c < count; ++c) {
    if (name == commands[c]->name) return commands[c];
  }
  return nullptr;
}

ExitCode print_help(const Command* const* commands, int count, const std::vector<std::string>& args,
                    const OptionTable& options) {
  if (args.empty()) {
    print_usage(stdout, commands, count, options);
    return ExitCode::ok;
  }
  if (args.size() > 1) {
    print_message("help: expected at most one command");
    return ExitCode::usage;
  }
  const Command* command = find_command(commands, count, args[0]);
  if (command == nullptr) {
    print_message("help: unknown command " + args[0]);
    return ExitCode::usage;
  }
  std::fputs(command->help, stdout);
  return ExitCode::ok;
}

// The null handler at the end is what makes the entry point call print_help, so it must stay null.
const Command kHelpCommand = {
    "help",
    "show the usage of a command",
    "help [COMMAND]",
    "Usage: wrenhollow-emulator-launcher help [COMMAND]\n"
    "\n"
    "Show the usage of the launcher, or of one command.\n"
    "\n"
    "  COMMAND             command to describe\n"
    "\n"
    "\"COMMAND --help\" and \"COMMAND -h\" show the same, but only as the one word after\n"
    "the command: after any other word they are an unknown option of the command.\n"
    "\n"
    "Prints the usage on standard output.\n",
    nullptr,
};
