#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A control file larger than this is refused before it is parsed.
constexpr size_t kZsyncControlMaxSize = 64u << 20;

// The block checksums of one target file, as a zsync control file describes it.
struct ZsyncControl {
  std::string version;   // "zsync:" line, e.g. "0.6.2"
  std::string filename;  // for information only
  std::string mtime;     // for information only
  std::string url;       // first "URL:" line, for information only: callers use their own URL
  std::string sha1;      // 40 lowercase hex digits, or empty when the file names none
  uint32_t block_size = 0;
  uint64_t length = 0;
  uint32_t seq_matches = 0;
  uint32_t rsum_bytes = 0;
  uint32_t checksum_bytes = 0;
  uint64_t blocks = 0;
  // Per block, the stored part of the rolling sum as (a << 16) | b, with the bytes the file
  // leaves out zero (see zsync_rsum_mask).
  std::vector<uint32_t> rsums;
  // Per block, the first `checksum_bytes` bytes of the MD4 of the block (the last block padded
  // with zeros to `block_size`), `checksum_bytes` apart.
  std::vector<uint8_t> checksums;
};

// The bits of a packed (a << 16) | b rolling sum that a file with `rsum_bytes` stores.
uint32_t zsync_rsum_mask(uint32_t rsum_bytes);

// Parses a control file as zsyncmake 0.6.2 writes it. Refuses anything truncated, oversized,
// out of range or with checksums for another number of blocks; `control` changes only on
// success.
bool parse_zsync_control(const std::string& text, ZsyncControl& control, std::string& error);
