#pragma once

#include <string>
#include <vector>

#include "catalog/command.h"
#include "cli/option_table.h"

// The row of "help": no handler, since the entry point answers it before the state directory.
extern const Command kHelpCommand;

// The first row of `commands` named `name`; null when none is.
const Command* find_command(const Command* const* commands, int count, const std::string& name);

// "help [COMMAND]" over the rows of `commands`: the usage text or one row's help on standard
// output; a usage error for a word that names no row or for more than one word.
ExitCode print_help(const Command* const* commands, int count, const std::vector<std::string>& args,
                    const OptionTable& options = global_option_table());
