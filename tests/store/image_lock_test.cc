#include "store/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A lock another process would hold: flock locks belong to the open file description.
int hold_lock(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ImageLock, HeldLockIsBusyUntilReleased) {
  ScopedTempDir tmp;
  {
    ImageDirLock lock;
    ASSERT_TRUE(try_lock_image_dir(tmp.path(), lock));
    EXPECT_GE(lock.fd, 0);
    EXPECT_EQ(-1, hold_lock(tmp.path()));
    ImageDirLock second;
    EXPECT_FALSE(try_lock_image_dir(tmp.path(), second));
    EXPECT_EQ(-1, second.fd);
  }
  // Released with the record.
  const int fd = hold_lock(tmp.path());
  EXPECT_GE(fd, 0);
  ImageDirLock lock;
  EXPECT_FALSE(try_lock_image_dir(tmp.path(), lock));
  ::close(fd);
  EXPECT_TRUE(try_lock_image_dir(tmp.path(), lock));
}

TEST(ImageLock, MissingDirectoryCountsAsFree) {
  ScopedTempDir tmp;
  ImageDirLock lock;
  EXPECT_TRUE(try_lock_image_dir(tmp.path() / "missing", lock));
  std::atomic<bool> cancel{false};
  ImageDirLock waited;
  EXPECT_TRUE(lock_image_dir(tmp.path() / "missing", waited, cancel));
}

TEST(ImageLock, WaitEndsWhenReleasedOrCancelled) {
  ScopedTempDir tmp;
  int fd = hold_lock(tmp.path());
  ASSERT_GE(fd, 0);
  std::atomic<bool> cancel{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    ImageDirLock lock;
    got = lock_image_dir(tmp.path(), lock, cancel);
  });
  cancel = true;
  waiter.join();
  EXPECT_FALSE(got.load());

  cancel = false;
  std::atomic<bool> done{false};
  std::thread second([&] {
    ImageDirLock lock;
    got = lock_image_dir(tmp.path(), lock, cancel);
    done = true;
  });
  ::close(fd);
  second.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(got.load());
}

}  // namespace
