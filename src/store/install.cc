#include "store/install.h"

#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "store/image_meta.h"
#include "store/image_queries.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

bool write_new_meta(const fs::path& state_dir, const IndexEntry& entry, const std::string& expected,
                    std::string& error) {
  ImageMeta meta = meta_from_entry(entry);
  // The index's version text describes another file when the checksum document disagreed.
  if (expected != entry.sha256) meta.version.clear();
  meta.size = file_size_or_zero(partial_path(state_dir, entry.id));
  meta.downloaded_at.clear();
  if (write_image_meta(state_dir, meta)) return true;
  error = "cannot write " + meta_path(state_dir, entry.id).string();
  return false;
}

}  // namespace

bool install_verified_image(const fs::path& state_dir, const IndexEntry& entry,
                            const std::string& expected, bool& saved_state_reset,
                            std::string& error) {
  saved_state_reset = false;
  const fs::path part = partial_path(state_dir, entry.id);
  const fs::path base = base_image_path(state_dir, entry.id);
  const fs::path checksum_file = checksum_path(state_dir, entry.id);
  const fs::path dir = image_dir(state_dir, entry.id);
  std::string why;
  if (!sync_file_data(part, why)) {
    error = "cannot install the image: " + why;
    return false;
  }
  std::error_code ec;
  // Withdraws the old install's commit record first: from here until the new one lands, the
  // image counts as not up to date and the next run installs it again. The directory flush of
  // the "meta.json" write below makes the deletion durable.
  fs::remove(checksum_file, ec);
  if (image_exists(state_dir, entry.id)) {
    saved_state_reset = has_saved_state(state_dir, entry.id);
    if (!reset_image(state_dir, entry.id, error)) return false;
  }
  if (!write_new_meta(state_dir, entry, expected, error)) return false;
  fs::rename(part, base, ec);
  if (ec) {
    error = "cannot install the image: " + ec.message();
    return false;
  }
  if (!sync_directory(dir, why)) {
    error = "cannot install the image: " + why;
    return false;
  }
  fs::remove(resume_record_path(state_dir, entry.id), ec);
  if (!write_file_atomic(checksum_file, checksum_line(expected))) {
    error = "cannot write " + checksum_file.string();
    return false;
  }
  return true;
}
