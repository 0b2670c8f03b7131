#pragma once

#include <string>

// One diagnostic line on standard error: "wrenhollow-emulator: <message>", control bytes shown
// as "?".
void print_message(const std::string& message);

// The line print_message writes for `message`, newline included.
std::string message_line(const std::string& message);

// As print_message, for what reports progress rather than a failure; nothing with --quiet.
void print_notice(const std::string& message);

// --quiet: notices and progress are not shown; set once, before any thread starts.
void set_quiet(bool quiet);
bool is_quiet();
// A line that a library wrote on standard error, printed in the form of `print_message`; a line
// already in that form keeps its one prefix.
void pass_on_foreign_line(const std::string& line);

// The choice for the wrapper on standard output, flushed: "id=<id>\n", then
// "ssh_port=<port>\n" when `ssh_port` is not null. False when standard output did not take it,
// which the wrapper must not take for a success.
bool print_choice(const std::string& id, const std::string* ssh_port);
