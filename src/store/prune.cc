#include "store/prune.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "store/image_lock.h"
#include "store/local_images.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

// A link may lead out of the state directory: never prune through one.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// True when `dir` holds nothing but the names in `leaving`.
bool only_holds(const fs::path& dir, const std::vector<fs::path>& leaving) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (std::find(leaving.begin(), leaving.end(), it->path()) == leaving.end()) return false;
  }
  return !ec;
}

bool remove_entry(const fs::path& path, std::vector<std::string>& errors) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return true;
  errors.push_back("cannot delete " + path.string() + ": " + ec.message());
  return false;
}

// Prunes one locked image directory; false when there was nothing to prune.
bool prune_image_dir(const fs::path& state_dir, const std::string& id, bool dry_run,
                     PruneResult& result) {
  const fs::path dir = image_dir(state_dir, id);
  std::vector<fs::path> leaving;
  for (const fs::path& p : {partial_path(state_dir, id), resume_record_path(state_dir, id)}) {
    if (exists_entry(p)) leaving.push_back(p);
  }
  const bool empties = only_holds(dir, leaving);
  if (leaving.empty() && !empties) return false;
  PrunedImage pruned{id, 0};
  for (const fs::path& p : leaving) pruned.bytes += file_size_or_zero(p);
  if (!dry_run) {
    bool all = true;
    for (const fs::path& p : leaving) all = remove_entry(p, result.errors) && all;
    if (all && empties) remove_entry(dir, result.errors);
  }
  result.pruned.push_back(pruned);
  return true;
}

}  // namespace

PruneResult prune_state_dir(const fs::path& state_dir, bool dry_run) {
  PruneResult result;
  for (const std::string& id : list_image_dir_names(state_dir)) {
    if (!is_real_directory(image_dir(state_dir, id))) continue;
    ImageDirLock lock;
    if (!try_lock_image_dir(image_dir(state_dir, id), lock)) {
      result.busy.push_back(id);
      continue;
    }
    prune_image_dir(state_dir, id, dry_run, result);
  }
  return result;
}
