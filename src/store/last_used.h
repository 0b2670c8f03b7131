#pragma once

#include <cstdint>
#include <string>

#include "store/image_dir.h"

// A recorded use counts as current for a day: a newer one within it is not written.
inline constexpr int64_t kLastUsedDaySeconds = 24 * 60 * 60;

// Records `now` as the time the installed image of `dir` was last named, unless the recorded
// time is within a day of it. Only "last-used" is written (a flushed temporary and a rename);
// nothing happens when the image is not installed or another launcher holds its directory.
// False when the write failed.
bool note_last_used(const ImageDir& dir, int64_t now);
