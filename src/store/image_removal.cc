#include "store/image_removal.h"

#include <system_error>

#include "base/disk_sync.h"
#include "store/image_lock.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

std::string busy_text(const std::string& id) { return id + ": busy"; }

namespace {

bool refuse_busy(const std::string& id, std::string& error, bool* busy) {
  error = busy_text(id);
  if (busy != nullptr) *busy = true;
  return false;
}

}  // namespace

bool remove_image(const fs::path& state_dir, const std::string& id, std::string& error,
                  bool* busy) {
  if (busy != nullptr) *busy = false;
  if (!is_valid_image_id(id)) {
    error = "invalid image id";
    return false;
  }
  const ImageDir image(state_dir, id);
  std::error_code ec;
  ImageDirLock lock;
  if (!try_lock_image_dir(image.dir, lock)) return refuse_busy(id, error, busy);
  // Forgotten before the directory goes, and even when it is gone already, so that no run
  // remembers an image that a killed removal had begun to delete.
  LauncherSettings settings = read_settings(state_dir);
  if (settings.last_id == id) {
    settings.last_id.clear();
    save_settings(state_dir, settings);
  }
  if (!fs::exists(fs::status(image.dir, ec))) {
    error = "no such image: " + id;
    return false;
  }
  // Saved state goes first: a removal cut short leaves no saved state without its image.
  if (fs::is_directory(fs::symlink_status(image.dir, ec))) {
    for (const fs::path& path : image.saved_state) {
      fs::remove(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        error = "cannot delete " + image.dir.string() + ": " + ec.message();
        return false;
      }
    }
  }
  // remove_all never follows links: a linked image directory loses only the link. Waiters for
  // the lock find their directory gone and start on a new one.
  fs::remove_all(image.dir, ec);
  if (ec) {
    error = "cannot delete " + image.dir.string() + ": " + ec.message();
    return false;
  }
  std::string ignored;
  sync_directory(images_dir(state_dir), ignored);
  return true;
}

bool reset_image(const fs::path& state_dir, const std::string& id, std::string& error, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (!is_valid_image_id(id)) {
    error = "invalid image id";
    return false;
  }
  const ImageDir image(state_dir, id);
  ImageDirLock lock;
  if (!try_lock_image_dir(image.dir, lock)) return refuse_busy(id, error, busy);
  return reset_saved_state(image, error);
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
