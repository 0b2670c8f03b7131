#pragma once

#include <string>

// The usage of one command: its arguments, one a line, and what it prints; null for a word that
// names no command.
const char* command_help(const std::string& command);
