/*
 * Answers what is installed, saved or partly downloaded in image directories, either by path for
 * one question or through an open directory for the whole state. For many ids, inspect_image_dirs
 * splits the list into contiguous shares, and each share runs inspect_image_dir on its ids.
 * Threads write to separate elements of one presized vector, so they need no lock, and they are
 * joined before it is returned.
 */
#include "store/image_queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "store/image_meta.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

bool image_exists(const fs::path& state_dir, const std::string& id) {
  if (!is_valid_image_id(id)) return false;
  std::error_code ec;
  // The error_code overload turns a missing file or a failed lookup into a status that is not a
  // regular file, hence false.
  return fs::is_regular_file(fs::status(base_image_path(state_dir, id), ec));
}

std::string installed_checksum(const fs::path& state_dir, const std::string& id) {
  // A checksum file left without its image reports nothing.
  if (!image_exists(state_dir, id)) return std::string();
  std::string text;
  if (!read_file(checksum_path(state_dir, id), text)) return std::string();
  return first_token(text);
}

bool install_complete(const fs::path& state_dir, const std::string& id) {
  // A checksum file that is missing or holds only blanks leaves the install incomplete, even with
  // the image in place.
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

namespace {

bool stat_at(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, 0) == 0;
}

// Expects a freshly constructed `state`: fields are set only for what is found, and the rest keep
// their defaults.
void inspect_open_dir(int fd, const std::string& id, bool with_meta, ImageDirState& state) {
  struct stat st;
  if (stat_at(fd, kBaseImageName, st) && S_ISREG(st.st_mode)) {
    state.installed = true;
    state.base_size = static_cast<uint64_t>(st.st_size);
    std::string text;
    if (read_file_at(fd, kChecksumName, text)) state.checksum = first_token(text);
  }
  // Any file type counts, links followed, as has_saved_state has it.
  state.has_saved_state =
      stat_at(fd, kSavedStateNames[0], st) || stat_at(fd, kSavedStateNames[1], st);
  if (stat_at(fd, kPartialName, st) && S_ISREG(st.st_mode))
    state.partial_size = static_cast<uint64_t>(st.st_size);
  if (with_meta) {
    std::string text;
    state.has_meta = read_file_at(fd, kMetaName, text) && parse_image_meta(text, id, state.meta);
  }
}

}  // namespace

int open_images_dir(const fs::path& state_dir) {
  return ::open(images_dir(state_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ImageDirState inspect_image_dir(int images_fd, const std::string& id, bool with_meta) {
  ImageDirState state;
  if (images_fd < 0 || !is_valid_image_id(id)) return state;
  // Holding the directory open ties all the lookups to the same directory, even if its name is
  // moved to another one meanwhile.
  const int fd = ::openat(images_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return state;
  inspect_open_dir(fd, id, with_meta, state);
  ::close(fd);
  return state;
}

namespace {

// Below this many directories a thread costs more than it saves.
constexpr size_t kIdsPerThread = 256;
constexpr unsigned kMaxThreads = 16;

// Handles ids from `begin` up to but not including `end`, and does nothing when the range is
// empty. `out` must already have an element for each id, because resizing it while threads run
// would move their targets.
void inspect_range(int images_fd, const std::vector<const std::string*>& ids, bool with_meta,
                   size_t begin, size_t end, std::vector<ImageDirState>& out) {
  for (size_t i = begin; i < end; ++i) out[i] = inspect_image_dir(images_fd, *ids[i], with_meta);
}

}  // namespace

std::vector<ImageDirState> inspect_image_dirs(int images_fd,
                                              const std::vector<const std::string*>& ids,
                                              bool with_meta) {
  std::vector<ImageDirState> out(ids.size());
  // Path lookups in the kernel dominate on a large state directory, and they run in parallel.
  const size_t wanted =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads);
  // With enough cores, 1000 ids give 1000 / 256 = 3 shares, while fewer than 512 stay on the
  // calling thread. The lower bound of 1 also keeps the next division from dividing by zero on an
  // empty list.
  const size_t count = std::max<size_t>(1, std::min(wanted, ids.size() / kIdsPerThread));
  // Rounded up so the shares cover the list: 1000 ids in 3 shares are 334, 334 and 332.
  const size_t share = (ids.size() + count - 1) / count;
  std::vector<std::thread> threads;
  size_t begin = share;  // the calling thread takes the first share
  // `begin` advances only after a thread has started, so when creation fails it still marks the
  // first id nobody took.
  for (; count > 1 && begin < ids.size(); begin += share) {
    const size_t end = std::min(ids.size(), begin + share);
    try {
      // std::thread copies its arguments, so the wrappers are needed for the workers to fill this
      // very vector.
      threads.emplace_back(inspect_range, images_fd, std::cref(ids), with_meta, begin, end,
                           std::ref(out));
    } catch (const std::system_error&) {
      break;
    }
  }
  inspect_range(images_fd, ids, with_meta, 0, std::min(ids.size(), share), out);
  // Whatever no thread took is done here.
  inspect_range(images_fd, ids, with_meta, begin, ids.size(), out);
  for (std::thread& t : threads) t.join();
  return out;
}
