/*
 * Stores the input as the settings file, checks the id and port that read_settings returns, then
 * saves them and requires a second read to agree.
 */
#include "base/text.h"
#include "fuzz_support.h"
#include "store/settings.h"
#include "store/state_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& state = fuzz_state_dir();
  fuzz_write_file(state / "settings", fuzz_input(data, size));

  const LauncherSettings read = read_settings(state);
  fuzz_check(read.last_id.empty() || is_valid_image_id(read.last_id),
             "a remembered id is always a valid id");
  // Trimming does not remove a newline in the middle, as in "22\n23", so that is tested
  // separately.
  fuzz_check(trim(read.ssh_port) == read.ssh_port && read.ssh_port.find('\n') == std::string::npos,
             "the port is one trimmed line");

  // What was read, written back, reads the same.
  fuzz_check(save_settings(state, read), "settings can be saved");
  const LauncherSettings again = read_settings(state);
  fuzz_check(again.last_id == read.last_id && again.ssh_port == read.ssh_port,
             "saved settings read back unchanged");
  return 0;
}
