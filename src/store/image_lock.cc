#include "store/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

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

// The directory at `dir` is still the one `fd` has open: a holder that deleted it leaves its
// waiters a lock on a directory nobody else sees.
bool still_current(int fd, const fs::path& dir) {
  struct stat open_st;
  struct stat path_st;
  if (::fstat(fd, &open_st) != 0 || ::stat(dir.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void unlock(ImageDirLock& lock) {
  if (lock.fd >= 0) ::close(lock.fd);
  lock.fd = -1;
}

}  // namespace

ImageDirLock::~ImageDirLock() {
  if (fd >= 0) ::close(fd);
}

bool lock_image_dir(const fs::path& dir, ImageDirLock& lock, const std::atomic<bool>& cancel) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  while (!attempt_lock(lock.fd)) {
    if (cancel.load()) {
      unlock(lock);
      return false;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return true;
}

bool try_lock_image_dir(const fs::path& dir, ImageDirLock& lock) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  if (!attempt_lock(lock.fd)) {
    unlock(lock);
    return false;
  }
  if (!still_current(lock.fd, dir)) unlock(lock);
  return true;
}

LockOutcome acquire_image_dir(const fs::path& dir, ImageDirLock& lock,
                              const std::atomic<bool>& cancel, std::atomic<bool>& waiting,
                              std::string& error) {
  for (;;) {
    unlock(lock);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return LockOutcome::failed;
    }
    lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Deleted between the creation and the open: again; unopenable: used unlocked.
    if (lock.fd < 0) {
      if (errno == ENOENT) continue;
      return LockOutcome::locked;
    }
    if (!attempt_lock(lock.fd)) {
      waiting.store(true);
      while (!attempt_lock(lock.fd) && !cancel.load())
        std::this_thread::sleep_for(kLockPollInterval);
      waiting.store(false);
    }
    if (cancel.load()) {
      unlock(lock);
      return LockOutcome::cancelled;
    }
    // The holder we waited for may have deleted the directory: lock the one at the path now.
    if (still_current(lock.fd, dir)) return LockOutcome::locked;
  }
}
