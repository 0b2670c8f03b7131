#include "console/console.h"

#include <cstdio>

#include "base/text.h"

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  std::string line = "wrenhollow-emulator: ";
  line += printable_text(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
