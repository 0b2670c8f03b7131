#include "store/install.h"

#include <system_error>

#include "base/files.h"
#include "store/image_meta.h"
#include "store/image_queries.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

bool install_verified_image(const fs::path& state_dir, const IndexEntry& entry,
                            const std::string& expected, bool& saved_state_reset,
                            std::string& error) {
  saved_state_reset = false;
  if (image_exists(state_dir, entry.id)) {
    saved_state_reset = has_saved_state(state_dir, entry.id);
    if (!reset_image(state_dir, entry.id, error)) return false;
  }
  const fs::path base = base_image_path(state_dir, entry.id);
  const fs::path checksum_file = checksum_path(state_dir, entry.id);
  std::error_code ec;
  // The old checksum file must not outlive the image it describes, even if the new one
  // cannot be written below.
  fs::remove(checksum_file, ec);
  fs::rename(partial_path(state_dir, entry.id), base, ec);
  if (ec) {
    error = "cannot install the image: " + ec.message();
    return false;
  }
  fs::remove(resume_record_path(state_dir, entry.id), ec);
  if (!write_file_atomic(checksum_file, checksum_line(expected))) {
    error = "cannot write " + checksum_file.string();
    return false;
  }
  ImageMeta meta = meta_from_entry(entry);
  // The index's version text describes another file when the checksum document disagreed.
  if (expected != entry.sha256) meta.version.clear();
  meta.size = file_size_or_zero(base);
  meta.downloaded_at.clear();
  write_image_meta(state_dir, meta);  // a missing meta.json only loses labels
  return true;
}
