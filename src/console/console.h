#pragma once

#include <string>

// One diagnostic line on standard error: "wrenhollow-emulator: <message>", control bytes shown
// as "?".
void print_message(const std::string& message);

// A line that a library wrote on standard error, printed in the form of `print_message`; a line
// already in that form keeps its one prefix.
void pass_on_foreign_line(const std::string& line);

// The choice for the wrapper on standard output, flushed: "id=<id>\n", then
// "ssh_port=<port>\n" when `ssh_port` is not null. False when standard output did not take it,
// which the wrapper must not take for a success.
bool print_choice(const std::string& id, const std::string* ssh_port);
