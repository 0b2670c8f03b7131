#pragma once

#include <string>
#include <vector>

struct Session;

int cmd_gui(Session& session, const std::vector<std::string>& args);
