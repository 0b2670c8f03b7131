#pragma once

#include "catalog/command.h"
#include "cli/option_table.h"

// Runs the launcher with the process arguments, the command table (in the order the usage text
// lists it) and the table of global options; returns the exit code of the process.
int run_launcher(int argc, char** argv, const Command* const* commands, int command_count,
                 const OptionTable& options = global_option_table());
