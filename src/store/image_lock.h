#pragma once

#include <atomic>
#include <filesystem>

// An advisory lock on one image directory, so that two launchers never download or install the
// same image at once; released when the record goes out of scope.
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
// holds it. A directory or file system that cannot be locked counts as free.
bool try_lock_image_dir(const std::filesystem::path& dir, ImageDirLock& lock);
