#pragma once

#include <string>
#include <vector>

#include "base/exit_code.h"

struct Session;

// Runs one command over the run's `Session` with every word after the command word.
using CommandHandler = ExitCode (*)(Session& session, const std::vector<std::string>& args);

// One command as the dispatch, the usage text and "help" know it. Here, below both command
// layers, because `cli` and `gui` each own rows and never include each other.
struct Command {
  const char* name;
  const char* summary;     // one line per line of `usage`: what that form does
  const char* usage;       // the forms of the command, one a line, as the usage text lists them
  const char* help;        // the whole text of "help NAME"
  CommandHandler handler;  // null only for "help", which the entry point answers itself
};
