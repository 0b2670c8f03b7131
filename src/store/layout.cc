#include "store/layout.h"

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

bool prepare_state_dir(const fs::path& state_dir, std::string& error) {
  const fs::path images = images_dir(state_dir);
  std::error_code ec;
  fs::create_directories(images, ec);
  if (ec) {
    error = "cannot create " + images.string() + ": " + ec.message();
    return false;
  }
  const fs::path marker = layout_marker_path(state_dir);
  if (exists_followed(marker)) return true;
  if (!migrate_legacy_layout(state_dir, error)) return false;
  FileError why;
  if (!write_file_atomic(marker, "2\n", why)) {
    error = "cannot write " + marker.string() + ": " + why.reason;
    return false;
  }
  return true;
}

bool migrate_legacy_layout(const fs::path& state_dir, std::string& error) {
  const fs::path images = images_dir(state_dir);
  const fs::path old_image = images / "wrenhollow.qcow2";
  const fs::path old_checksum = images / "wrenhollow.qcow2.sha256";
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

  if (exists_followed(old_image)) {
    // A failure here surfaces as the failed write or move below.
    fs::create_directories(legacy.dir, ec);
    std::string digest;
    std::string text;
    if (read_file(old_checksum, text)) digest = first_token(text);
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
  if (!exists_followed(old_image)) fs::remove(old_checksum, ec);

  if (any_saved_state) {
    fs::create_directories(saved_dir, ec);
    // "image-id" moves last so that a repeated run still chooses the same directory.
    for (const char* name : kSavedStateNames) {
      if (!move_path(state_dir / name, saved_dir / name, error)) return false;
    }
    if (!sync_moved(state_dir, saved_dir, error)) return false;
  }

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
