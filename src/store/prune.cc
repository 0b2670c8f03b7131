/*
 * Goes through the image directories of a state directory and deletes, or in a dry run only
 * reports, what a request selects. Each directory is locked first and inspected under that lock;
 * whole removal is tried first (picked, then prune_image), and an image that stays still has its
 * leftovers looked at by prune_partial. The helpers append to one shared PruneResult, and a failed
 * deletion becomes a message there instead of ending the run. What goes is worked out before
 * anything is deleted, so a dry run follows the same decisions.
 */
#include "store/prune.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

// A link may lead out of the state directory: never prune through one.
bool is_real_directory(const fs::path& path) {
  // symlink_status looks at the entry itself, so a link to a directory answers false, as do a
  // missing path and a failed look.
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A dangling link counts as existing, because the link itself is what would have to be deleted.
bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// True when `dir` holds nothing but the names in `leaving`.
bool only_holds(const fs::path& dir, const std::vector<fs::path>& leaving) {
  // An unreadable directory counts as holding something else, so it is kept. An empty one passes
  // even when `leaving` is empty, which is how a bare directory gets pruned. Entries are compared
  // as whole paths, so `leaving` must be spelled with the same `dir` prefix.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (std::find(leaving.begin(), leaving.end(), it->path()) == leaving.end()) return false;
  }
  return !ec;
}

// "<name>.tmp<pid>" of a write_file_atomic, or the "index.json.download<pid>" of an index
// download, whose process no longer runs.
bool is_stale_temporary(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string_view download = kIndexDownloadPrefix;
  size_t digits_at = 0;
  if (name.compare(0, download.size(), download) == 0) {
    digits_at = download.size();
  } else {
    // For "settings.tmp4242" the marker is at 8 and the digits start at 12. A marker at 0 is
    // refused, since no target name stands before it.
    const size_t at = name.rfind(".tmp");
    if (at == std::string::npos || at == 0) return false;
    digits_at = at + 4;
  }
  if (digits_at == name.size()) return false;
  const std::string digits = name.substr(digits_at);
  // Nine digits at most keep the number, up to 999999999, within a 32-bit pid.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long pid = std::strtol(digits.c_str(), nullptr, 10);
  // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves it gone:
  // EPERM means it runs under another user, so its file stays. A pid of 0 would address the
  // caller's own process group.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Sorted, because a directory is listed in no fixed order. A directory that cannot be opened gives
// an empty list.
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

// An entry that is already gone is no error to fs::remove and counts as removed. It also takes an
// empty directory, which is how prune_partial drops the image directory.
bool remove_entry(const fs::path& path, std::vector<std::string>& errors) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return true;
  errors.push_back("cannot delete " + path.string() + ": " + ec.message());
  return false;
}

// Prunes the unfinished download of one locked image directory; false when there was nothing to
// prune.
bool prune_partial(const ImageDir& image, bool installed, bool dry_run, PruneResult& result) {
  const fs::path& dir = image.dir;
  std::vector<fs::path> leaving;
  for (const fs::path& p : {image.partial, image.resume_record}) {
    if (exists_entry(p)) leaving.push_back(p);
  }
  // A use recorded for an image that is no longer there means nothing.
  if (!installed && exists_entry(image.last_used)) leaving.push_back(image.last_used);
  const std::vector<fs::path> temporaries = stale_temporaries(dir);
  leaving.insert(leaving.end(), temporaries.begin(), temporaries.end());
  for (const fs::path& p : temporaries) result.temporaries.push_back(p.string());
  // Decided before any deletion, so a dry run, where the entries are still there, reports the
  // same.
  const bool empties = only_holds(dir, leaving);
  // With nothing to leave but `empties` true, the directory is already empty; it goes on and is
  // reported with 0 bytes.
  if (leaving.empty() && !empties) return false;
  // Equal sizes mean that neither a partial file, a resume record nor a last-used record was added
  // to the list.
  const bool only_temporaries = !temporaries.empty() && leaving.size() == temporaries.size();
  if (only_temporaries && !empties) {
    // The directory stays, so each temporary gets its own entry, with a path such as
    // "images/<id>/meta.json.tmp4242". In the other branch one entry sums up the whole directory.
    for (const fs::path& p : temporaries) {
      const std::string name = p.filename().string();
      result.pruned.push_back(
          PrunedImage{image.id, file_size_or_zero(p), PruneKind::temporary,
                      std::string(kImagesDirName) + "/" + image.id + "/" + name});
    }
  } else {
    PrunedImage pruned{image.id, 0, only_temporaries ? PruneKind::temporary : PruneKind::partial,
                       std::string()};
    for (const fs::path& p : leaving) pruned.bytes += file_size_or_zero(p);
    result.pruned.push_back(pruned);
  }
  if (!dry_run) {
    bool all = true;
    // remove_entry stands left of the && so that one failure does not keep the remaining entries
    // from being tried.
    for (const fs::path& p : leaving) all = remove_entry(p, result.errors) && all;
    // After a failed deletion the directory is not empty, and trying to remove it would only add a
    // second error.
    if (all && empties) remove_entry(dir, result.errors);
  }
  return true;
}

// The regular files below `dir`, links not followed.
uint64_t bytes_below(const fs::path& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, which ends the walk: an entry whose type or size cannot be read is
    // skipped and the rest still counted.
    std::error_code size_ec;
    if (it->is_symlink(size_ec) || !it->is_regular_file(size_ec)) continue;
    const uintmax_t size = it->file_size(size_ec);
    if (!size_ec) bytes += static_cast<uint64_t>(size);
  }
  return bytes;
}

// Seconds since the epoch of the last recorded use, else of the install.
int64_t last_use_of(const ImageDir& image, const ImageDirState& state) {
  // 0 stands for no recorded use. When the image cannot be examined either, the result is 0, which
  // reads as a last use in 1970.
  if (state.last_used != 0) return state.last_used;
  struct stat st;
  return ::stat(image.image.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Each test can only refuse, which is how the selectors narrow each other. Naming an image is not
// a selector by itself: without `unpublished` or `unused_for`, nothing is picked.
bool picked(const ImageDir& image, const ImageDirState& state, const PruneRequest& request) {
  if (!request.selects_images() || !state.installed) return false;
  const bool named = contains(request.named, image.id);
  if (!request.named.empty() && !named) return false;
  if (request.unpublished) {
    if (contains(request.published, image.id)) return false;
    // An index may not publish these ids, so they would otherwise look unpublished each time. When
    // only `unused_for` is asked for, this test is not reached.
    const bool reserved = image.id == kCustomId || image.id == kLegacyId;
    if (reserved && !named) return false;
  }
  // With `now` 1000000, a last use at 400000 and `unused_for` 604800, 600000 seconds have passed
  // and the image stays. A last use later than `now` gives a negative age and keeps it too.
  if (request.unused_for >= 0 && request.now - last_use_of(image, state) < request.unused_for)
    return false;
  return true;
}

// Removes one locked image directory whole; false when a selector keeps it.
bool prune_image(const ImageDir& image, const ImageDirState& state, const PruneRequest& request,
                 PruneResult& result) {
  // Tested first, so an image that is both the last choice and has saved state is reported once,
  // with this reason.
  if (image.id == request.keep_id) {
    result.kept.push_back(KeptImage{image.id, "it is the last chosen image"});
    return false;
  }
  if (state.has_saved_state && !request.with_saved_state) {
    result.kept.push_back(KeptImage{image.id, "it has saved state (see --with-saved-state)"});
    return false;
  }
  // The size has to be taken before remove_all, while the files can still be measured.
  result.pruned.push_back(
      PrunedImage{image.id, bytes_below(image.dir), PruneKind::image, std::string()});
  if (request.dry_run) return true;
  std::error_code ec;
  // remove_all never follows links; the lock's descriptor keeps nothing alive.
  fs::remove_all(image.dir, ec);
  if (ec) result.errors.push_back("cannot delete " + image.dir.string() + ": " + ec.message());
  return true;
}

}  // namespace

PruneResult prune_images(const fs::path& state_dir, const PruneRequest& request) {
  PruneResult result;
  bool removed = false;
  const std::vector<fs::path> loose =
      request.partials ? stale_temporaries(state_dir) : std::vector<fs::path>();
  for (const fs::path& p : loose) {
    result.temporaries.push_back(p.string());
    if (!request.dry_run) remove_entry(p, result.errors);
  }
  for (const std::string& id : list_image_dir_names(state_dir)) {
    const ImageDir image(state_dir, id);
    // Checked before the lock is tried, so nothing is locked through a link.
    if (!is_real_directory(image.dir)) continue;
    ImageDirLock lock;
    if (!try_lock_image_dir(image.dir, lock)) {
      result.busy.push_back(id);
      continue;
    }
    // Read only once the lock is held, so that another launcher holding to the same lock cannot
    // change the directory between this look and the deletion.
    const ImageDirState state = image.inspect(true);
    // prune_image runs only for a picked image. When it keeps the image, control falls through to
    // the leftovers below.
    if (picked(image, state, request) && prune_image(image, state, request, result)) {
      removed = true;
      continue;
    }
    if (request.partials) prune_partial(image, state.installed, request.dry_run, result);
  }
  std::string ignored;
  // The removed directories are all entries of the images directory, so one sync after the loop
  // covers them. Its error is dropped.
  if (removed && !request.dry_run) sync_directory(images_dir(state_dir), ignored);
  return result;
}

// The defaults leave `partials` on and set no image selector, so no installed image is picked.
PruneResult prune_state_dir(const fs::path& state_dir, bool dry_run) {
  PruneRequest request;
  request.dry_run = dry_run;
  return prune_images(state_dir, request);
}
