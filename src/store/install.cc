#include "store/install.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "store/image_lock.h"
#include "store/image_meta.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

InstallResult failed(const std::string& error, int code) {
  InstallResult r;
  r.error = error;
  r.error_code = code;
  return r;
}

InstallResult failed_writing(const fs::path& path, const FileError& why) {
  return failed("cannot write " + path.string() + ": " + why.reason, why.code);
}

// After the image rename the old image is gone: the update can no longer fall back to it.
InstallResult lost(InstallResult r) {
  r.replaced_image_lost = true;
  r.error += "; the image it was replacing is gone, fetch it again";
  return r;
}

std::string new_meta_text(const ImageDir& dir, const IndexEntry& entry, const std::string& expected,
                          uint64_t fetched_bytes) {
  ImageMeta meta = meta_from_entry(entry);
  // The index's version text describes another file when the checksum document disagreed.
  if (expected != entry.sha256) meta.version.clear();
  meta.size = file_size_or_zero(dir.partial);
  meta.downloaded_at.clear();
  meta.fetched_bytes = fetched_bytes;
  return image_meta_text(meta);
}

// Puts the withdrawn checksum file back, so that a failed update keeps the old image whole.
void restore_checksum(const ImageDir& dir, const std::string& old_text, InstallResult& r) {
  FileError why;
  if (write_file_atomic(dir.checksum, old_text, why)) return;
  r.error += "; cannot put back " + dir.checksum.string() + ": " + why.reason;
}

bool flush_dir(const ImageDir& dir, std::string& warning) {
  std::string why;
  if (sync_directory(dir.dir, why)) return true;
  if (warning.empty()) warning = "cannot flush " + dir.dir.string() + ": " + why;
  return false;
}

struct Staged {
  StagedFile meta;
  StagedFile checksum;
  ~Staged() {
    discard_staged_file(meta);
    discard_staged_file(checksum);
  }
};

}  // namespace

InstallResult install_verified_image(const ImageDir& dir, const IndexEntry& entry,
                                     const std::string& expected, InstallMode mode,
                                     uint64_t fetched_bytes) {
  std::string why;
  if (!sync_file_data(dir.partial, why)) return failed("cannot install the image: " + why, errno);
  const bool repair = mode == InstallMode::repair;
  // The same bytes again: the record of where they came from stays as it is.
  const bool keep_meta = repair && dir.inspect(true).has_meta;
  Staged staged;
  FileError error;
  if (!keep_meta &&
      !stage_file(dir.meta, new_meta_text(dir, entry, expected, fetched_bytes), staged.meta, error))
    return failed_writing(dir.meta, error);
  if (!stage_file(dir.checksum, checksum_line(expected), staged.checksum, error))
    return failed_writing(dir.checksum, error);

  const ImageDirState old = dir.inspect();
  std::string old_checksum;
  const bool had_checksum = read_file(dir.checksum, old_checksum);
  // Withdrawn, durably, before the bytes change: a crash from here to the new checksum file
  // leaves an image that counts as not installed, never one its checksum file misdescribes.
  std::error_code ec;
  if (fs::remove(dir.checksum, ec) || had_checksum) {
    std::string flush_error;
    if (!flush_dir(dir, flush_error)) {
      InstallResult r = failed("cannot install the image: " + flush_error, errno);
      if (had_checksum) restore_checksum(dir, old_checksum, r);
      return r;
    }
  }
  if (::rename(dir.partial.c_str(), dir.image.c_str()) != 0) {
    InstallResult r =
        failed(std::string("cannot install the image: ") + std::strerror(errno), errno);
    if (had_checksum) restore_checksum(dir, old_checksum, r);
    return r;
  }
  InstallResult r;
  flush_dir(dir, r.warning);
  // Saved changes belong to the image they were made on, which is gone now, unless these are its
  // very bytes again.
  if (old.installed && !repair) {
    r.saved_state_reset = old.has_saved_state;
    std::string reset_error;
    if (!reset_saved_state(dir, reset_error)) {
      r.saved_state_reset = false;
      return lost(failed(reset_error, errno));
    }
  }
  if (!keep_meta && !land_staged_file(staged.meta, error))
    return lost(failed_writing(dir.meta, error));
  fs::remove(dir.resume_record, ec);
  if (!land_staged_file(staged.checksum, error)) return lost(failed_writing(dir.checksum, error));
  r.committed = true;
  flush_dir(dir, r.warning);
  return r;
}

bool record_image_url(const ImageDir& dir, const IndexEntry& entry, const std::string& expected,
                      std::string& error) {
  ImageDirLock lock;
  if (!try_lock_image_dir(dir.dir, lock)) return false;
  const ImageDirState state = dir.inspect(true);
  if (!state.install_complete() || state.checksum != expected) return false;
  ImageMeta meta = state.has_meta ? state.meta : meta_from_entry(entry);
  meta.id = dir.id;
  meta.url = entry.url;
  if (meta.size == 0) meta.size = state.base_size;
  FileError why;
  if (write_file_atomic(dir.meta, image_meta_text(meta), why)) return true;
  error = "cannot write " + dir.meta.string() + ": " + why.reason;
  return false;
}
