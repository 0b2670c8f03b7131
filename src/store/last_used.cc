#include "store/last_used.h"

#include "base/files.h"
#include "base/utc_time.h"
#include "store/image_lock.h"

bool note_last_used(const ImageDir& dir, int64_t now) {
  // A download or removal under way owns the directory; a missed record only ages the image.
  ImageDirLock lock;
  if (!try_lock_image_dir(dir.dir, lock)) return true;
  const ImageDirState state = dir.inspect(true);
  if (!state.installed) return true;
  const int64_t age = now - state.last_used;
  if (state.last_used != 0 && age < kLastUsedDaySeconds && age > -kLastUsedDaySeconds) return true;
  const std::string text = utc_time_text(now);
  if (text.empty()) return false;
  return write_file_atomic(dir.last_used, text + "\n");
}
