#pragma once

#include <string>

// One diagnostic line on standard error: "wrenhollow-emulator: <message>", control bytes shown
// as "?".
void print_message(const std::string& message);

// As print_message, for what reports progress rather than a failure; nothing with --quiet.
void print_notice(const std::string& message);

// --quiet: notices and progress are not shown; set once, before any thread starts.
void set_quiet(bool quiet);
bool is_quiet();
