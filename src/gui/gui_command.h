#pragma once

#include <string>
#include <vector>

#include "catalog/command.h"

struct Session;

ExitCode cmd_gui(Session& session, const std::vector<std::string>& args);

extern const Command kGuiCommand;
