#include "store/free_space.h"

#include <sys/statvfs.h>

#include "base/text.h"

namespace {

// False when the file system cannot be asked.
bool free_bytes_of(const ImageDir& dir, uint64_t& free_bytes) {
  struct statvfs vfs;
  if (::statvfs(dir.dir.c_str(), &vfs) != 0) return false;
  // A file system that reports absurd counts reads as roomy instead of wrapping to little.
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail),
                             static_cast<uint64_t>(vfs.f_frsize), &free_bytes))
    free_bytes = UINT64_MAX;
  return true;
}

}  // namespace

std::string free_space_margin_text() {
  return "a " + std::to_string(kFreeSpaceMargin >> 20) + " MiB margin";
}

uint64_t room_for_unknown_size(const ImageDir& dir) {
  uint64_t free_bytes = 0;
  if (!free_bytes_of(dir, free_bytes)) return UINT64_MAX;
  return free_bytes > kFreeSpaceMargin ? free_bytes - kFreeSpaceMargin : 0;
}

bool check_free_space(const ImageDir& dir, uint64_t remaining, std::string& error) {
  uint64_t free_bytes = 0;
  if (!free_bytes_of(dir, free_bytes)) return true;
  // Saturates: an absurd published size must read as "too big", never wrap around.
  const uint64_t needed =
      remaining > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : remaining + kFreeSpaceMargin;
  if (free_bytes >= needed) return true;
  error = "not enough disk space: needs " + format_size(remaining) + " plus " +
          free_space_margin_text() + ", " + format_size(free_bytes) + " free in " +
          dir.state_dir.string();
  return false;
}
