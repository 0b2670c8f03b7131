#include "store/prune.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "store/image_dir.h"
#include "store/image_lock.h"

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

// "<name>.tmp<pid>" of a write_file_atomic whose process no longer runs.
bool is_stale_temporary(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t at = name.rfind(".tmp");
  if (at == std::string::npos || at == 0 || at + 4 == name.size()) return false;
  const std::string digits = name.substr(at + 4);
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long pid = std::strtol(digits.c_str(), nullptr, 10);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::vector<fs::path> stale_temporaries(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && is_stale_temporary(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool remove_entry(const fs::path& path, std::vector<std::string>& errors) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return true;
  errors.push_back("cannot delete " + path.string() + ": " + ec.message());
  return false;
}

// Prunes one locked image directory; false when there was nothing to prune.
bool prune_image_dir(const ImageDir& image, bool dry_run, PruneResult& result) {
  const fs::path& dir = image.dir;
  std::vector<fs::path> leaving;
  for (const fs::path& p : {image.partial, image.resume_record}) {
    if (exists_entry(p)) leaving.push_back(p);
  }
  const std::vector<fs::path> temporaries = stale_temporaries(dir);
  leaving.insert(leaving.end(), temporaries.begin(), temporaries.end());
  for (const fs::path& p : temporaries) result.temporaries.push_back(p.string());
  const bool empties = only_holds(dir, leaving);
  if (leaving.empty() && !empties) return false;
  PrunedImage pruned{image.id, 0};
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
  for (const fs::path& p : stale_temporaries(state_dir)) {
    result.temporaries.push_back(p.string());
    if (!dry_run) remove_entry(p, result.errors);
  }
  for (const std::string& id : list_image_dir_names(state_dir)) {
    const ImageDir image(state_dir, id);
    if (!is_real_directory(image.dir)) continue;
    ImageDirLock lock;
    if (!try_lock_image_dir(image.dir, lock)) {
      result.busy.push_back(id);
      continue;
    }
    prune_image_dir(image, dry_run, result);
  }
  return result;
}
