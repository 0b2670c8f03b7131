/*
 * Applies the same fuzzed text as a config twice, from memory and from a file on disk, and
 * compares the outcomes. Text without a NUL byte must give the same index URL and number of
 * mirrors both ways; with one, the file must add no mirrors and give a single warning.
 */
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/config_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_input(data, size);
  Options options;
  std::vector<std::string> warnings;
  apply_config_text(text, "config", options, warnings);
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  // The last line may lack its newline: "a\nb" counts 1 newline but has 2 lines, so 2 warnings are
  // allowed.
  fuzz_check(warnings.size() <= lines + 1, "at most one warning a line");
  for (const std::string& warning : warnings)
    fuzz_check(warning.rfind("config:", 0) == 0 && warning.find('\n') == std::string::npos,
               "each warning names the file and the line, on one line");

  // The same file read from disk: never more than the text gives, and binary data is ignored.
  const auto path = fuzz_state_dir() / "config";
  fuzz_write_file(path, text);
  // Whatever the umask: a file its group may write is ignored.
  std::error_code ec;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  // Starts from fresh options, so that a value set by the first pass cannot hide one the file
  // failed to set.
  Options from_file;
  std::vector<std::string> file_warnings;
  apply_config_file(path, ConfigFileKind::user, from_file, file_warnings);
  if (text.find('\0') == std::string::npos)
    fuzz_check(from_file.index_url == options.index_url &&
                   from_file.mirrors.size() == options.mirrors.size(),
               "the file applies as its text does");
  else
    fuzz_check(file_warnings.size() == 1 && from_file.mirrors.empty(), "binary data is ignored");
  return 0;
}
