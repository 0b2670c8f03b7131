#pragma once

#include <string>

// `text` with every control byte (below 0x20, and 0x7f) shown as "?", so that texts from the
// index, the state directory or the server keep a line to one line and cannot drive a terminal.
std::string printable_text(const std::string& text);

// One diagnostic line on standard error: "wrenhollow-emulator: <message>".
void print_message(const std::string& message);
