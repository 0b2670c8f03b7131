/*
 * Tracks ownership of a file as a non-empty path, which moving hands over and removal unlinks and
 * empties.
 */
#include "base/temporary_file.h"

#include <unistd.h>

#include <utility>

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = other.release();
  }
  return *this;
}

std::filesystem::path TemporaryFile::release() {
  std::filesystem::path path = std::move(path_);
  // A moved-from path has no specified value; clearing it marks that nothing is owned.
  path_.clear();
  return path;
}

void TemporaryFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}
