#pragma once

#include <cstdint>
#include <string>

#include "store/image_dir.h"

// The room a download asks for beyond the bytes still to come.
inline constexpr uint64_t kFreeSpaceMargin = 67108864;  // 64 MiB

// True when the file system holding the image directory has room for `remaining` bytes plus the
// margin, or cannot be asked. Otherwise false with "not enough disk space: <needed> needed,
// <free> free in <state_dir>".
bool check_free_space(const ImageDir& dir, uint64_t remaining, std::string& error);

// The bytes a download of unknown size may bring to the image directory before only the margin
// is left; the largest value when the file system cannot be asked.
uint64_t room_for_unknown_size(const ImageDir& dir);
