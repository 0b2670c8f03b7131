#include "console/console.h"

#include <cstdio>

#include "base/text.h"

namespace {

bool quiet_run = false;

}  // namespace

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  std::string line = "wrenhollow-emulator: ";
  line += printable_text(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_notice(const std::string& message) {
  if (!quiet_run) print_message(message);
}

void set_quiet(bool quiet) { quiet_run = quiet; }

bool is_quiet() { return quiet_run; }
