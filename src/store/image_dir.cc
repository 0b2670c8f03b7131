#include "store/image_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

ImageDir::ImageDir(const fs::path& state_dir_in, const std::string& id_in)
    : id(id_in), state_dir(state_dir_in), dir(image_dir(state_dir_in, id_in)) {
  image = dir / kBaseImageName;
  partial = dir / kPartialName;
  resume_record = dir / kResumeRecordName;
  checksum = dir / kChecksumName;
  meta = dir / kMetaName;
  last_used = dir / kLastUsedName;
  for (const char* name : kSavedStateNames) saved_state.push_back(dir / name);
}

bool ImageDirState::install_complete() const { return installed && !checksum.empty(); }

namespace {

bool stat_at(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, 0) == 0;
}

// Only names are looked up in an image directory, so it is opened as a place (O_PATH), which
// costs the kernel less than opening it for reading.
void inspect_open_dir(int fd, const std::string& id, bool with_meta, ImageDirState& state) {
  struct stat st;
  if (stat_at(fd, kBaseImageName, st) && S_ISREG(st.st_mode)) {
    state.installed = true;
    state.base_size = static_cast<uint64_t>(st.st_size);
    std::string text;
    if (read_file_at(fd, kChecksumName, text)) state.checksum = first_token(text);
  }
  // Any file type counts, links followed; "image-id" alone only names the image the others
  // belong to.
  state.has_saved_state =
      stat_at(fd, kSavedStateNames[0], st) || stat_at(fd, kSavedStateNames[1], st);
  if (stat_at(fd, kPartialName, st) && S_ISREG(st.st_mode))
    state.partial_size = static_cast<uint64_t>(st.st_size);
  if (with_meta) {
    std::string text;
    state.has_meta = read_file_at(fd, kMetaName, text) && parse_image_meta(text, id, state.meta);
    int64_t when = 0;
    if (state.installed && read_file_at(fd, kLastUsedName, text) &&
        parse_utc_time(trim(text), when))
      state.last_used = when;
  }
}

}  // namespace

ImageDirState ImageDir::inspect(bool with_meta) const {
  ImageDirState state;
  if (!is_valid_image_id(id)) return state;
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return state;
  inspect_open_dir(fd, id, with_meta, state);
  ::close(fd);
  return state;
}

int open_images_dir(const fs::path& state_dir) {
  return ::open(images_dir(state_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ImageDirState inspect_image_dir_at(int images_fd, const std::string& id, bool with_meta) {
  ImageDirState state;
  if (images_fd < 0 || !is_valid_image_id(id)) return state;
  const int fd = ::openat(images_fd, id.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return state;
  inspect_open_dir(fd, id, with_meta, state);
  ::close(fd);
  return state;
}

std::vector<std::string> list_image_dir_names(const fs::path& state_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(images_dir(state_dir), ec);
  // A failed advance ends the listing; the names collected so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_image_id(name)) names.push_back(std::move(name));
  }
  // std::string compares bytes as unsigned, so the order never depends on the listing.
  std::sort(names.begin(), names.end());
  return names;
}
