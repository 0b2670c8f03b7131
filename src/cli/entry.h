#pragma once

#include "catalog/command.h"

// Runs the launcher with the process arguments and the command table, in the order the usage
// text lists it; returns the exit code of the process.
int run_launcher(int argc, char** argv, const Command* const* commands, int command_count);
