#include "store/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr auto kLockPollInterval = std::chrono::milliseconds(100);

}  // namespace

ImageDirLock::~ImageDirLock() {
  if (fd >= 0) ::close(fd);
}

bool lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock,
                    const std::atomic<bool>& cancel) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  for (;;) {
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (cancel.load()) return false;
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

bool try_lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  for (;;) {
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    ::close(lock.fd);
    lock.fd = -1;
    return false;
  }
}
