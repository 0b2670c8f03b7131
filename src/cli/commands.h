#pragma once

#include <string>
#include <vector>

struct Session;

int cmd_list(Session& session, const std::vector<std::string>& args);
int cmd_fetch(Session& session, const std::vector<std::string>& args);
int cmd_remove(Session& session, const std::vector<std::string>& args);
int cmd_reset(Session& session, const std::vector<std::string>& args);
int cmd_verify(Session& session, const std::vector<std::string>& args);
int cmd_prune(Session& session, const std::vector<std::string>& args);
