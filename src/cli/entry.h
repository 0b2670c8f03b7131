#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct Session;

using CommandHandler = int (*)(Session& session, const std::vector<std::string>& args);

struct Command {
  const char* name;
  CommandHandler handler;  // null: the command is done once the state directory is prepared
};

// The state directory named by the environment.
std::filesystem::path resolve_state_dir();

// Runs the launcher with the process arguments and the command table; returns the exit code.
int run_launcher(int argc, char** argv, const Command* commands, int command_count);
