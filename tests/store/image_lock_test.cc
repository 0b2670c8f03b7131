/*
 * Checks the lock that gives one holder at a time the use of an image directory. A second open
 * descriptor with its own flock plays the other process, and threads play callers that wait. The
 * tests cover the call that gives up at once, the one that waits until the lock is free or a flag
 * cancels it, and the one that also creates the directory and reports a LockOutcome. An
 * ImageDirLock keeps the lock for as long as it lives.
 */
#include "store/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// A lock another process would hold: flock locks belong to the open file description.
int hold_lock(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // LOCK_NB refuses at once instead of waiting, so -1 means that the directory could not be opened
  // or is locked already.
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
    // A failed attempt must leave no descriptor in the record.
    EXPECT_EQ(-1, second.fd);
  }
  // Released with the record.
  const int fd = hold_lock(tmp.path());
  EXPECT_GE(fd, 0);
  ImageDirLock lock;
  EXPECT_FALSE(try_lock_image_dir(tmp.path(), lock));
  ::close(fd);
  // The record that was refused above can be used again once the other holder has closed its
  // descriptor.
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
  // The lock is still held, so cancelling is the only way for the waiter to finish.
  cancel = true;
  waiter.join();
  EXPECT_FALSE(got.load());

  // Cleared after the join; a waiter still running could otherwise miss the cancellation and keep
  // waiting.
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

TEST(ImageLock, AcquireStartsAgainOnADirectoryItsHolderDeleted) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path() / "images" / "img";
  fs::create_directories(dir);
  const int fd = hold_lock(dir);
  ASSERT_GE(fd, 0);
  std::atomic<bool> cancel{false};
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  LockOutcome outcome = LockOutcome::failed;
  // Declared outside the thread, so the lock outlives it and can be tested after the join.
  ImageDirLock lock;
  std::string error;
  std::thread waiter([&] {
    outcome = acquire_image_dir(dir, lock, cancel, waiting, error);
    done = true;
  });
  while (!waiting.load()) std::this_thread::yield();
  // The holder deletes the directory, as a removal or a prune does, and lets go.
  fs::remove(dir);
  ::close(fd);
  waiter.join();
  EXPECT_TRUE(done.load());
  ASSERT_EQ(LockOutcome::locked, outcome) << error;
  EXPECT_FALSE(waiting.load());
  // The lock is on the directory now at the path, which is held against everyone else.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(-1, hold_lock(dir));
}

TEST(ImageLock, AcquireCreatesTheDirectoryAndHonoursCancel) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path() / "images" / "img";
  std::atomic<bool> cancel{false};
  std::atomic<bool> waiting{false};
  std::string error;
  {
    ImageDirLock lock;
    ASSERT_EQ(LockOutcome::locked, acquire_image_dir(dir, lock, cancel, waiting, error));
    EXPECT_TRUE(fs::is_directory(dir));
    ImageDirLock other;
    cancel = true;
    EXPECT_EQ(LockOutcome::cancelled, acquire_image_dir(dir, other, cancel, waiting, error));
    EXPECT_EQ(-1, other.fd);
  }
  // A regular file as the parent makes creating the directory impossible.
  write_test_file(tmp.path() / "file", "x");
  ImageDirLock lock;
  cancel = false;
  EXPECT_EQ(LockOutcome::failed,
            acquire_image_dir(tmp.path() / "file" / "img", lock, cancel, waiting, error));
  // A result of 0 from rfind with start 0 means that the message begins with this text.
  EXPECT_EQ(0u, error.rfind("cannot create ", 0)) << error;
}

}  // namespace
