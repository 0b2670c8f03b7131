#include "store/install.h"

#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "store/image_meta.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

bool write_new_meta(const ImageDir& dir, const IndexEntry& entry, const std::string& expected,
                    std::string& error) {
  ImageMeta meta = meta_from_entry(entry);
  // The index's version text describes another file when the checksum document disagreed.
  if (expected != entry.sha256) meta.version.clear();
  meta.size = file_size_or_zero(dir.partial);
  meta.downloaded_at.clear();
  if (write_image_meta_file(dir.meta, meta)) return true;
  error = "cannot write " + dir.meta.string();
  return false;
}

}  // namespace

bool install_verified_image(const ImageDir& dir, const IndexEntry& entry,
                            const std::string& expected, bool& saved_state_reset,
                            std::string& error, InstallMode mode) {
  saved_state_reset = false;
  std::string why;
  if (!sync_file_data(dir.partial, why)) {
    error = "cannot install the image: " + why;
    return false;
  }
  std::error_code ec;
  // Withdraws the old install's commit record first: from here until the new one lands, the
  // image counts as not up to date and the next run installs it again. The directory flush of
  // the "meta.json" write below makes the deletion durable.
  fs::remove(dir.checksum, ec);
  const ImageDirState state = dir.inspect(true);
  // The saved state was made on these very bytes when they are installed again.
  const bool repair = mode == InstallMode::repair;
  if (state.installed && !repair) {
    saved_state_reset = state.has_saved_state;
    if (!reset_saved_state(dir, error)) return false;
  }
  if (!(repair && state.has_meta) && !write_new_meta(dir, entry, expected, error)) return false;
  fs::rename(dir.partial, dir.image, ec);
  if (ec) {
    error = "cannot install the image: " + ec.message();
    return false;
  }
  if (!sync_directory(dir.dir, why)) {
    error = "cannot install the image: " + why;
    return false;
  }
  fs::remove(dir.resume_record, ec);
  if (!write_file_atomic(dir.checksum, checksum_line(expected))) {
    error = "cannot write " + dir.checksum.string();
    return false;
  }
  return true;
}
