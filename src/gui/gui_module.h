#pragma once

#include <string>

#include "catalog/command.h"

// The row of "gui". Its handler loads the window's module, so that only this command maps the
// display, audio and input libraries.
extern const Command kGuiCommand;

// Where the module lies for a launcher in `exe_dir`: beside it in the build tree it was built in,
// else under the library folder of the prefix it is installed in; never a search path.
std::string gui_module_path(const std::string& exe_dir);

// The folder of the running program with links resolved; empty when it cannot be read.
std::string running_program_dir();
