#include "store/image_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/sha256.h"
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

// A file name below an image directory: "<id>/<name>" relative to the "images" directory, or
// "<name>" relative to the image directory itself.
struct NameAt {
  char text[128];
  size_t prefix = 0;

  explicit NameAt(const std::string& id) {
    if (!id.empty()) {
      id.copy(text, id.size());
      text[id.size()] = '/';
      prefix = id.size() + 1;
    }
  }
  const char* operator()(const char* name) {
    std::strcpy(text + prefix, name);
    return text;
  }
};

bool stat_at(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, 0) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The small files of an image are read with one read into `buf`; a file that fills it (a device,
// a huge file) is left to read_file_at, which refuses what is not a small regular file.
bool read_small_at(int dir_fd, const char* name, char (&buf)[4096], std::string& big,
                   std::string_view& text) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof buf) {
    text = std::string_view(buf, static_cast<size_t>(n));
    return true;
  }
  if (!read_file_at(dir_fd, name, big)) return false;
  text = big;
  return true;
}

std::string_view first_token_of(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !is_blank(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// Every question is a name looked up relative to `dir_fd` (no descriptor for the image
// directory itself); only the small files (checksum, "meta.json", "last-used") are opened.
void inspect_names_at(int dir_fd, const std::string& id, const std::string& id_prefix,
                      ImageDirMeta with_meta, ImageDirState& state) {
  NameAt at(id_prefix);
  struct stat st;
  char buf[4096];
  std::string big;
  std::string_view text;
  if (stat_at(dir_fd, at(kBaseImageName), st) && S_ISREG(st.st_mode)) {
    state.installed = true;
    state.base_size = static_cast<uint64_t>(st.st_size);
    // A record that names no digest commits nothing: the image counts as not installed.
    if (read_small_at(dir_fd, at(kChecksumName), buf, big, text)) {
      std::string digest(first_token_of(text));
      if (is_usable_digest(digest)) state.checksum = std::move(digest);
    }
  }
  const bool local_row = with_meta == ImageDirMeta::when_installed;
  if (local_row && !state.installed) return;
  // Any file type counts, links followed; "image-id" alone only names the image the others
  // belong to.
  state.has_saved_state =
      stat_at(dir_fd, at(kSavedStateNames[0]), st) || stat_at(dir_fd, at(kSavedStateNames[1]), st);
  if (!local_row && stat_at(dir_fd, at(kPartialName), st) && S_ISREG(st.st_mode))
    state.partial_size = static_cast<uint64_t>(st.st_size);
  const bool wanted = with_meta == ImageDirMeta::always ||
                      (with_meta == ImageDirMeta::when_installed && state.installed) ||
                      (with_meta == ImageDirMeta::when_complete && state.install_complete());
  if (!wanted) return;
  if (read_small_at(dir_fd, at(kMetaName), buf, big, text))
    state.has_meta = parse_image_meta(text, id, state.meta);
  int64_t when = 0;
  if (state.installed && read_small_at(dir_fd, at(kLastUsedName), buf, big, text) &&
      parse_utc_time(trim(std::string(text)), when))
    state.last_used = when;
}

}  // namespace

ImageDirState ImageDir::inspect(bool with_meta) const {
  ImageDirState state;
  if (!is_valid_image_id(id)) return state;
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return state;
  inspect_names_at(fd, id, std::string(), with_meta ? ImageDirMeta::always : ImageDirMeta::never,
                   state);
  ::close(fd);
  return state;
}

int open_images_dir(const fs::path& state_dir) {
  return ::open(images_dir(state_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ImageDirState inspect_image_dir_at(int images_fd, const std::string& id, ImageDirMeta with_meta) {
  ImageDirState state;
  if (images_fd < 0 || !is_valid_image_id(id)) return state;
  inspect_names_at(images_fd, id, id, with_meta, state);
  return state;
}

std::vector<std::string> list_image_dir_names(const fs::path& state_dir) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(images_dir(state_dir).c_str());
  if (dir == nullptr) return names;
  // A failed read ends the listing like its end; the names collected so far are kept.
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string name(entry->d_name);
    if (is_valid_image_id(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  // std::string compares bytes as unsigned, so the order never depends on the listing.
  std::sort(names.begin(), names.end());
  return names;
}
