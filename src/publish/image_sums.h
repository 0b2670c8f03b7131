#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fetch/zsync_control.h"

// What one read of an image yields: its digests and, when asked, the block sums of its zsync
// control file.
struct ImageSums {
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  std::string sha1;    // 40 lowercase hex digits, for the control file's "SHA-1" line
  bool has_control = false;
  ZsyncControl control;  // block layout and sums; `url` and `filename` left to the caller
};

// The block size and hash lengths a control file of a `length`-byte file uses, as the zsync
// tools choose them: enough bits that a false match stays unlikely, no more.
void choose_zsync_layout(uint64_t length, ZsyncControl& control);

// Reads the open file `fd` of `size` bytes from its start once, computing the SHA-256, the SHA-1
// and (with `control`, for a file that is not empty) the block sums on several threads while the
// next piece is read. `done` grows by the bytes read; a set `cancel` stops it. False with `error`
// when a read failed or the file was not `size` bytes long.
bool hash_image(int fd, uint64_t size, bool control, ImageSums& sums, std::string& error,
                std::atomic<uint64_t>* done = nullptr, const std::atomic<bool>* cancel = nullptr);

// The control file for `sums`, as Debian's zsync client and the launcher read it, naming the
// image by `url` (absolute, or relative to the control file) and `filename`.
std::string zsync_control_text(const ImageSums& sums, const std::string& filename,
                               const std::string& url);
