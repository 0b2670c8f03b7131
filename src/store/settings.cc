/*
 * Keeps the launcher's settings as "key=value" lines in one file. Reading passes over unknown keys
 * and lines without "=", and a file that cannot be read gives the defaults. Saving rewrites the
 * whole file from the struct, so lines with other keys do not survive it.
 */
#include "store/settings.h"

#include "base/files.h"
#include "base/text.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

LauncherSettings read_settings(const fs::path& state_dir) {
  LauncherSettings settings;
  std::string text;
  if (!read_file(settings_path(state_dir), text)) return settings;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // Without a final newline this lands one past the end, which stops the loop.
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "last_id") {
      // A damaged file must never make the launcher name a path outside "images".
      if (is_valid_image_id(value)) settings.last_id = value;
    } else if (key == "ssh_port") {
      settings.ssh_port = value;
    }
  }
  return settings;
}

bool save_settings(const fs::path& state_dir, const LauncherSettings& settings) {
  std::string text;
  // An empty value is left out, and reads back as empty.
  if (!settings.last_id.empty()) text += "last_id=" + settings.last_id + "\n";
  if (!settings.ssh_port.empty()) text += "ssh_port=" + settings.ssh_port + "\n";
  return write_file_atomic(settings_path(state_dir), text);
}
