#pragma once

#include <cstdint>
#include <string>

#include "store/image_dir.h"

// The room a download leaves free beyond its own bytes, known size or not: the emulator grows
// the saved state ("disk.qcow2") on the same file system, and the install's own small files
// (resume record, "meta.json", checksum file) must still land once the image is in.
inline constexpr uint64_t kFreeSpaceMargin = uint64_t{64} << 20;

// "a 64 MiB margin", as messages and the documents name it.
std::string free_space_margin_text();

// True when the file system holding the image directory has room for `remaining` bytes plus the
// margin, or cannot be asked. Otherwise false with "not enough disk space: needs <remaining>
// plus a 64 MiB margin, <free> free in <state_dir>".
bool check_free_space(const ImageDir& dir, uint64_t remaining, std::string& error);

// The bytes a download of unknown size may bring to the image directory before only the margin
// is left; the largest value when the file system cannot be asked.
uint64_t room_for_unknown_size(const ImageDir& dir);
