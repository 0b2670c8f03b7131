#include "store/image_queries.h"

#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

bool image_exists(const fs::path& state_dir, const std::string& id) {
  if (!is_valid_image_id(id)) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::status(base_image_path(state_dir, id), ec));
}

std::string installed_checksum(const fs::path& state_dir, const std::string& id) {
  if (!image_exists(state_dir, id)) return std::string();
  std::string text;
  if (!read_file(checksum_path(state_dir, id), text)) return std::string();
  return first_token(text);
}

bool install_complete(const fs::path& state_dir, const std::string& id) {
  return !installed_checksum(state_dir, id).empty();
}

bool has_saved_state(const fs::path& state_dir, const std::string& id) {
  const fs::path dir = image_dir(state_dir, id);
  std::error_code ec;
  // "image-id" alone is no saved state: it only names the image the others belong to.
  if (fs::exists(fs::status(dir / kSavedStateNames[0], ec))) return true;
  return fs::exists(fs::status(dir / kSavedStateNames[1], ec));
}

uint64_t partial_size(const fs::path& state_dir, const std::string& id) {
  return file_size_or_zero(partial_path(state_dir, id));
}
