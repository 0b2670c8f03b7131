#include "store/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr auto kLockPollInterval = std::chrono::milliseconds(100);

// True once the lock is held, or when the directory cannot be locked at all (used unlocked
// rather than refusing); false while another process holds it.
bool attempt_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
}

}  // namespace

ImageDirLock::~ImageDirLock() {
  if (fd >= 0) ::close(fd);
}

bool lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock,
                    const std::atomic<bool>& cancel) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  while (!attempt_lock(lock.fd)) {
    if (cancel.load()) return false;
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return true;
}

bool try_lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0 || attempt_lock(lock.fd)) return true;
  ::close(lock.fd);
  lock.fd = -1;
  return false;
}
