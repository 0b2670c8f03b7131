#include "console/console.h"

#include <cstdio>

#include "base/text.h"
#include "console/standard_output.h"

namespace {

bool quiet_run = false;
const char kPrefix[] = "wrenhollow-emulator: ";

}  // namespace

std::string message_line(const std::string& message) {
  return kPrefix + printable_text(message) + '\n';
}

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  const std::string line = message_line(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_notice(const std::string& message) {
  if (!quiet_run) print_message(message);
}

void set_quiet(bool quiet) { quiet_run = quiet; }

bool is_quiet() { return quiet_run; }

void pass_on_foreign_line(const std::string& line) {
  const std::string prefix = kPrefix;
  print_message(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line);
}

bool print_choice(const std::string& id, const std::string* ssh_port) {
  std::string text = "id=" + id + "\n";
  if (ssh_port != nullptr) text += "ssh_port=" + *ssh_port + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Remembered for the last check of the command, even once cleared for another try.
  if (!flush_standard_output()) {
    std::clearerr(stdout);
    return false;
  }
  return true;
}
