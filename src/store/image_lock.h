#pragma once

#include <atomic>
#include <filesystem>
#include <string>

// An advisory lock on one image directory, held by every writer of it (install, removal,
// reset, prune) and by verify, so that two launchers never change the same image at once;
// released when the record goes out of scope.
struct ImageDirLock {
  int fd = -1;
  ImageDirLock() = default;
  ImageDirLock(const ImageDirLock&) = delete;
  ImageDirLock& operator=(const ImageDirLock&) = delete;
  ~ImageDirLock();
};

// Waits for the lock on `dir`; false only when `cancel` is set meanwhile. A directory or file
// system that cannot be locked is used unlocked rather than refusing the download.
bool lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock,
                    const std::atomic<bool>& cancel);

// Takes the lock on `dir` if it is free; false, with `lock` left unlocked, when another process
// holds it. A directory or file system that cannot be locked counts as free, and so does a
// directory its holder deleted before letting go (`lock` is then left unlocked).
bool try_lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock);

enum class LockOutcome { locked, cancelled, failed };

// Creates `dir` when it is missing and waits for its lock; starts again whenever the directory
// it locked was deleted by the holder meanwhile (a removal or a prune). `waiting` is true while
// another launcher holds it. `failed` with `error` when the directory cannot be created.
LockOutcome acquire_image_dir(const std::filesystem::path& dir, ImageDirLock& lock,
                              const std::atomic<bool>& cancel, std::atomic<bool>& waiting,
                              std::string& error);
