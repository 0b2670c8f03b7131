#include "store/image_removal.h"

#include <system_error>

#include "base/disk_sync.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

bool remove_image(const fs::path& state_dir, const std::string& id, std::string& error) {
  if (!is_valid_image_id(id)) {
    error = "invalid image id";
    return false;
  }
  // Forgotten before the directory goes, and even when it is gone already, so that no run
  // remembers an image that a killed removal had begun to delete.
  LauncherSettings settings = read_settings(state_dir);
  if (settings.last_id == id) {
    settings.last_id.clear();
    save_settings(state_dir, settings);
  }
  const fs::path dir = ImageDir(state_dir, id).dir;
  std::error_code ec;
  if (!fs::exists(fs::status(dir, ec))) {
    error = "no such image: " + id;
    return false;
  }
  // remove_all never follows links: a linked image directory loses only the link.
  fs::remove_all(dir, ec);
  if (ec) {
    error = "cannot delete " + dir.string() + ": " + ec.message();
    return false;
  }
  std::string ignored;
  sync_directory(images_dir(state_dir), ignored);
  return true;
}

bool reset_image(const fs::path& state_dir, const std::string& id, std::string& error) {
  if (!is_valid_image_id(id)) {
    error = "invalid image id";
    return false;
  }
  return reset_saved_state(ImageDir(state_dir, id), error);
}

bool reset_saved_state(const ImageDir& dir, std::string& error) {
  for (const fs::path& path : dir.saved_state) {
    std::error_code ec;
    // Nothing there is nothing to delete, even where nothing may be deleted (a read-only mount
    // reports that before it looks the name up).
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) continue;
    // One entry at a time, never recursive: a non-empty directory here is an error.
    fs::remove(path, ec);
    // A file where the image directory belongs means there is no such name to delete.
    if (ec && ec != std::errc::not_a_directory) {
      error = "cannot delete " + path.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}
