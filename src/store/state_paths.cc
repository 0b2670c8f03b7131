/*
 * Builds the paths of the state directory from the names in the header, and makes and checks the
 * few names and ids that have a form of their own. The path functions only join strings: they
 * neither touch the disk nor check the id, so an id from outside has to pass is_valid_image_id
 * first.
 */
#include "store/state_paths.h"

#include <unistd.h>

namespace fs = std::filesystem;

fs::path images_dir(const fs::path& state_dir) { return state_dir / kImagesDirName; }

fs::path image_dir(const fs::path& state_dir, const std::string& id) {
  return images_dir(state_dir) / id;
}

fs::path meta_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / kMetaName;
}

fs::path base_image_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / kBaseImageName;
}

fs::path checksum_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / kChecksumName;
}

fs::path partial_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / kPartialName;
}

fs::path resume_record_path(const fs::path& state_dir, const std::string& id) {
  return image_dir(state_dir, id) / kResumeRecordName;
}

fs::path settings_path(const fs::path& state_dir) { return state_dir / kSettingsName; }

fs::path layout_marker_path(const fs::path& state_dir) { return state_dir / kLayoutMarkerName; }

fs::path index_cache_path(const fs::path& state_dir) { return state_dir / kIndexCacheName; }

fs::path index_signature_path(const fs::path& state_dir) { return state_dir / kIndexSignatureName; }

fs::path signed_index_path(const fs::path& state_dir) { return state_dir / kSignedIndexName; }

namespace {
constexpr const char kBodySuffix[] = ".json";
constexpr size_t kBodyHexDigits = 32;
}  // namespace

std::string signed_index_body_name(const std::string& hex) {
  return std::string(kSignedIndexName) + "." + hex + kBodySuffix;
}

bool is_signed_index_body_name(const std::string& name) {
  const std::string prefix = std::string(kSignedIndexName) + ".";
  const std::string suffix = kBodySuffix;
  // "signed-index." is 13 characters, so a name is 13 + 32 + 5 = 50 long. Checking this first
  // keeps the comparisons and the substr below within the name.
  if (name.size() != prefix.size() + kBodyHexDigits + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string hex = name.substr(prefix.size(), kBodyHexDigits);
  // Lowercase digits only; "A" to "F" are refused.
  return hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The pid stands last, directly after the prefix, where pruning reads it to tell whether the
// download's process still runs.
fs::path index_download_path(const fs::path& state_dir) {
  return state_dir / (kIndexDownloadPrefix + std::to_string(static_cast<long long>(getpid())));
}

// This is the line format of sha256sum, so its -c option can check the image when run inside the
// image directory.
std::string checksum_line(const std::string& digest) {
  return digest + "  " + kBaseImageName + "\n";
}

// Plain ranges, so the locale has no say. "/" is not among them, which keeps an id a single path
// component.
static bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

bool is_valid_image_id(const std::string& id) {
  // Nor "-": such an id could not be named on the command line, where it reads as an option.
  if (id.empty() || id.size() > 64 || id[0] == '.' || id[0] == '-') return false;
  for (char c : id) {
    if (!is_id_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// These ids are well formed and pass is_valid_image_id, so refusing them takes this separate
// check.
bool is_reserved_image_id(const std::string& id) {
  return id == kLocalId || id == kCustomId || id == kLegacyId;
}
