#include "store/state_paths.h"

#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace fs = std::filesystem;

fs::path images_dir(const fs::path& state_dir) { return state_dir / "images"; }

fs::path image_dir(const fs::path& state_dir, const std::string& id) {
  return images_dir(state_dir) / id;
}

fs::path meta_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / "meta.json";
}

fs::path base_image_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / "base.qcow2";
}

fs::path checksum_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / "base.qcow2.sha256";
}

static bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

bool is_valid_image_id(const std::string& id) {
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  for (char c : id) {
    if (!is_id_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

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

bool has_saved_state(const fs::path& state_dir, const std::string& id) {
  const fs::path dir = image_dir(state_dir, id);
  std::error_code ec;
  if (fs::exists(fs::status(dir / "disk.qcow2", ec))) return true;
  return fs::exists(fs::status(dir / "uboot-env.img", ec));
}

uint64_t partial_size(const fs::path& state_dir, const std::string& id) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(image_dir(state_dir, id) / "base.qcow2.part", ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}
