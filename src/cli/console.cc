#include "cli/console.h"

#include <cstdio>

std::string printable_text(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  std::string line = "wrenhollow-emulator: ";
  line += printable_text(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
