#pragma once

#include <string>
#include <vector>

#include "catalog/command.h"

struct Session;

// The window; the launcher reaches it through the module (gui/gui_module.h).
ExitCode cmd_gui(Session& session, const std::vector<std::string>& args);
