#pragma once

#include <string>

// One diagnostic line on standard error: "wrenhollow-emulator: <message>", control bytes shown
// as "?".
void print_message(const std::string& message);
