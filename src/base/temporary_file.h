#pragma once

#include <filesystem>

// A file this run created and owns until it is kept: deleted with its owner otherwise, so that a
// failed or abandoned transfer leaves nothing behind.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept : path_(other.release()) {}
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Gives the file up: it is no longer deleted here (it was renamed or kept).
  std::filesystem::path release();
  void remove();

 private:
  std::filesystem::path path_;
};
