#include "store/local_images.h"

#include <algorithm>
#include <system_error>

#include "store/image_queries.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

std::vector<std::string> list_local_image_ids(const fs::path& state_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(images_dir(state_dir), ec);
  // A failed advance ends the listing; the names collected so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (image_exists(state_dir, name)) ids.push_back(std::move(name));
  }
  // std::string compares bytes as unsigned, so the order never depends on the listing.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> list_image_dir_names(const fs::path& state_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(images_dir(state_dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_image_id(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}
