#include "base/disk_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

bool flush_to_disk(int fd, bool data_only, std::string& error) {
  int rc;
  do {
    rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // EINVAL: a pipe or a file system without flushes; there is nothing more to wait for.
  if (rc == 0 || errno == EINVAL || errno == EROFS) return true;
  error = std::strerror(errno);
  return false;
}

static bool sync_path(const fs::path& path, int flags, bool data_only, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool ok = flush_to_disk(fd, data_only, error);
  const int saved = errno;
  ::close(fd);
  errno = saved;  // the caller may classify the failure by it
  return ok;
}

// A linked directory is followed: the images may live on another disk.
bool sync_directory(const fs::path& dir, std::string& error) {
  return sync_path(dir.empty() ? fs::path(".") : dir, O_DIRECTORY, false, error);
}

bool sync_file_data(const fs::path& path, std::string& error) {
  return sync_path(path, O_NOFOLLOW, true, error);
}
