#include "store/layout.h"

#include <sys/stat.h>

#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/image_dir.h"
#include "store/image_meta.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

static bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Flushes both directories of a move, so that the layout marker never lands before it.
static bool sync_moved(const fs::path& from_dir, const fs::path& to_dir, std::string& error) {
  std::string why;
  if (sync_directory(to_dir, why) && sync_directory(from_dir, why)) return true;
  error = "cannot write " + to_dir.string() + ": " + why;
  return false;
}

// What the old-layout file at `path` is when it is there but not a regular file (links
// followed); else empty. Such a file is never opened: a FIFO or a device would block or never end.
static std::string odd_kind(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  return file_kind_text(st.st_mode);
}

static bool create_dir(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return true;
  error = "cannot create " + dir.string() + ": " + ec.message();
  return false;
}

bool prepare_state_dir(const fs::path& state_dir, std::string& error) {
  std::vector<std::string> ignored;
  return prepare_state_dir(state_dir, error, ignored);
}

bool prepare_state_dir(const fs::path& state_dir, std::string& error,
                       std::vector<std::string>& warnings) {
  const fs::path images = images_dir(state_dir);
  std::error_code ec;
  fs::create_directories(images, ec);
  if (ec) {
    error = "cannot create " + images.string() + ": " + ec.message();
    return false;
  }
  const fs::path marker = layout_marker_path(state_dir);
  if (exists_followed(marker)) return true;
  if (!migrate_legacy_layout(state_dir, error, warnings)) return false;
  FileError why;
  if (!write_file_atomic(marker, "2\n", why)) {
    error = "cannot write " + marker.string() + ": " + why.reason;
    return false;
  }
  return true;
}

// The old image into the "legacy" directory, its checksum file (or its hash) first; an old
// image that is not a regular file is left with a warning.
static bool take_over_old_image(const fs::path& images, const ImageDir& legacy, std::string& error,
                                std::vector<std::string>& warnings) {
  const fs::path old_image = images / "wrenhollow.qcow2";
  const fs::path old_checksum = images / "wrenhollow.qcow2.sha256";
  const std::string image_kind = odd_kind(old_image);
  if (!image_kind.empty())
    warnings.push_back(old_image.string() + " is " + image_kind +
                       ", not a regular file; not taken over as an image");
  if (image_kind.empty() && exists_followed(old_image)) {
    if (!create_dir(legacy.dir, error)) return false;
    std::string digest;
    std::string text;
    const std::string checksum_kind = odd_kind(old_checksum);
    if (!checksum_kind.empty())
      warnings.push_back(old_checksum.string() + " is " + checksum_kind +
                         ", not a regular file; the image is hashed instead");
    else if (read_file(old_checksum, text))
      digest = first_token(text);
    // A record that names no digest is no record: the image is hashed.
    if (!is_usable_digest(digest)) digest.clear();
    if (digest.empty() && !sha256_file(old_image, digest)) {
      error = "cannot read " + old_image.string();
      return false;
    }
    FileError why;
    if (!write_file_atomic(legacy.checksum, checksum_line(digest), why)) {
      error = "cannot write " + legacy.checksum.string() + ": " + why.reason;
      return false;
    }
    if (!move_path(old_image, legacy.image, error)) return false;
    if (!sync_moved(images, legacy.dir, error)) return false;
  }
  // Also when a killed run had moved the image already: the old checksum file never stays.
  std::error_code ec;
  if (!exists_followed(old_image)) fs::remove(old_checksum, ec);
  return true;
}

// The saved-state files of the state directory into `saved_dir`.
static bool move_saved_state(const fs::path& state_dir, const fs::path& saved_dir,
                             std::string& error) {
  if (!create_dir(saved_dir, error)) return false;
  // "image-id" moves last so that a repeated run still chooses the same directory.
  for (const char* name : kSavedStateNames) {
    if (!move_path(state_dir / name, saved_dir / name, error)) return false;
  }
  return sync_moved(state_dir, saved_dir, error);
}

bool migrate_legacy_layout(const fs::path& state_dir, std::string& error,
                           std::vector<std::string>& warnings) {
  const fs::path images = images_dir(state_dir);
  std::error_code ec;
  fs::remove(images / "wrenhollow.qcow2.part", ec);
  fs::remove(images / "wrenhollow.qcow2.sha256.new", ec);

  const ImageDir legacy(state_dir, kLegacyId);
  std::string owner;
  if (!read_file(state_dir / kSavedStateNames[2], owner)) owner.clear();
  const fs::path saved_dir = owner.compare(0, 6, "local ") == 0 ? state_dir / kLocalId : legacy.dir;

  bool any_saved_state = false;
  for (const char* name : kSavedStateNames) {
    if (exists_followed(state_dir / name)) any_saved_state = true;
  }
  if (!take_over_old_image(images, legacy, error, warnings)) return false;
  if (any_saved_state && !move_saved_state(state_dir, saved_dir, error)) return false;

  if (legacy.inspect().installed) {
    LauncherSettings settings = read_settings(state_dir);
    if (settings.last_id.empty()) {
      settings.last_id = kLegacyId;
      save_settings(state_dir, settings);
    }
  }
  return true;
}

std::string adopt_legacy_image(const fs::path& state_dir, const std::vector<IndexEntry>& entries) {
  const ImageDir legacy(state_dir, kLegacyId);
  const std::string checksum = legacy.inspect().checksum;
  if (checksum.empty()) return std::string();
  const IndexEntry* match = nullptr;
  for (const IndexEntry& entry : entries) {
    if (entry.sha256 == checksum) {
      match = &entry;
      break;
    }
  }
  // An id that is not one path component could move the directory out of "images".
  if (match == nullptr || !is_valid_image_id(match->id)) return std::string();
  const fs::path target = ImageDir(state_dir, match->id).dir;
  std::error_code ec;
  // Anything at the target, even a dangling link or an unreadable entry, leaves "legacy" alone.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return std::string();
  // The metadata and the remembered id name the new id before the directory moves: a run
  // killed in between still finds "legacy" here and moves it again.
  write_image_meta_file(legacy.meta, meta_from_entry(*match));
  LauncherSettings settings = read_settings(state_dir);
  if (settings.last_id == kLegacyId) {
    settings.last_id = match->id;
    save_settings(state_dir, settings);
  }
  fs::rename(legacy.dir, target, ec);
  if (ec) return std::string();
  std::string ignored;
  sync_directory(images_dir(state_dir), ignored);
  return match->id;
}
