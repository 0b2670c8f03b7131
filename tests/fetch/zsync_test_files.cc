/*
 * Makes zsync control files for the tests by running zsyncmake through the shell, with its output
 * file placed beside the input.
 */
#include "fetch/zsync_test_files.h"

#include <unistd.h>

#include <cstdlib>

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kZsyncmake = "/usr/bin/zsyncmake";

// Quotes for the shell: an inner quote closes the string, adds an escaped quote and opens it
// again, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool zsyncmake_available() { return access(kZsyncmake, X_OK) == 0; }

std::string make_zsync_control(const fs::path& file, const std::string& url, unsigned block_size) {
  const fs::path out = file.string() + ".zsync";
  std::string command =
      std::string(kZsyncmake) + " -u " + quoted(url) + " -o " + quoted(out.string());
  if (block_size) command += " -b " + std::to_string(block_size);
  command += " " + quoted(file.string()) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return read_test_file(out);
}

bool publish_with_control(const fs::path& file, const std::string& bytes, ZsyncControl& control,
                          std::string& error) {
  // zsyncmake reads the file, so it is written first. An empty result is left for the parser to
  // refuse.
  write_test_file(file, bytes);
  return parse_zsync_control(make_zsync_control(file, "u"), control, error);
}
