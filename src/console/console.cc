#include "console/console.h"

#include <cstdio>

#include "base/text.h"

namespace {

const char kPrefix[] = "wrenhollow-emulator: ";

}  // namespace

void print_message(const std::string& message) {
  // One write per line, so progress output of another thread cannot split it.
  std::string line = kPrefix;
  line += printable_text(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void pass_on_foreign_line(const std::string& line) {
  const std::string prefix = kPrefix;
  print_message(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line);
}

bool print_choice(const std::string& id, const std::string* ssh_port) {
  std::string text = "id=" + id + "\n";
  if (ssh_port != nullptr) text += "ssh_port=" + *ssh_port + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::clearerr(stdout);
    return false;
  }
  return true;
}
