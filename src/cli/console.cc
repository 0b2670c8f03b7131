#include "cli/console.h"

#include <cstdio>

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  std::string line = "wrenhollow-emulator: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
