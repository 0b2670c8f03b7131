/*
 * Turns the text of a zsync control file into a ZsyncControl: header lines up to a blank line,
 * then one fixed-size checksum record per block. parse_headers cuts the lines and hands those
 * after the first to apply_header, which fills a local struct. The header's block size, length and
 * hash lengths then fix how many bytes must follow, and the records are unpacked only when that
 * count matches exactly. The caller's struct is assigned last, so a failure at any step leaves it
 * untouched.
 */
#include "fetch/zsync_control.h"

#include <cstring>
#include <utility>

namespace {

constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHeaders = 256;
constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 1u << 20;
// At most 2^44 bytes in blocks of at least 512 gives 2^35 blocks, so block counts times a record
// of up to 20 bytes cannot overflow 64 bits.
constexpr uint64_t kMaxLength = uint64_t(1) << 44;

// Strict decimal: digits only, no sign, no overflow.
bool parse_u64(const std::string& text, uint64_t& value) {
  // The largest 19-digit number is below 2^64, so the loop needs no overflow check; leading zeros
  // count towards the 19.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  value = v;
  return true;
}

bool is_lower_hex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool parse_hash_lengths(const std::string& text, ZsyncControl& c) {
  uint64_t v[3];
  size_t begin = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find(',', begin);
    // A comma must follow the first two numbers and not the third: "1,2" fails at i = 1 and
    // "1,2,3,4" at i = 2.
    if ((i < 2) != (end != std::string::npos)) return false;
    if (end == std::string::npos) end = text.size();
    if (!parse_u64(text.substr(begin, end - begin), v[i])) return false;
    begin = end + 1;
  }
  // Up to 4 rolling-sum bytes fit the uint32_t they are unpacked into, and 16 bytes is a whole
  // MD4.
  if (v[0] < 1 || v[0] > 2 || v[1] < 1 || v[1] > 4 || v[2] < 3 || v[2] > 16) return false;
  c.seq_matches = uint32_t(v[0]);
  c.rsum_bytes = uint32_t(v[1]);
  c.checksum_bytes = uint32_t(v[2]);
  return true;
}

struct HeaderSeen {
  bool block_size = false, length = false, hash_lengths = false, sha1 = false;
};

bool apply_header(const std::string& key, const std::string& value, ZsyncControl& c,
                  HeaderSeen& seen, std::string& error) {
  // Sets the flag and returns its old value, so the first call passes and a second one for the
  // same key fails with `error` set.
  auto duplicate = [&](bool& flag) {
    if (flag) error = "zsync control file repeats \"" + key + "\"";
    return std::exchange(flag, true);
  };
  if (key == "Blocksize") {
    uint64_t v = 0;
    if (duplicate(seen.block_size)) return false;
    // A power of two shares no bit with the number below it: 2048 & 2047 is 0, while 3000 & 2999
    // is not.
    if (!parse_u64(value, v) || v < kMinBlockSize || v > kMaxBlockSize || (v & (v - 1)) != 0) {
      error = "zsync control file has an unusable Blocksize: " + value;
      return false;
    }
    c.block_size = uint32_t(v);
  } else if (key == "Length") {
    if (duplicate(seen.length)) return false;
    if (!parse_u64(value, c.length) || c.length == 0 || c.length > kMaxLength) {
      error = "zsync control file has an unusable Length: " + value;
      return false;
    }
  } else if (key == "Hash-Lengths") {
    if (duplicate(seen.hash_lengths)) return false;
    if (!parse_hash_lengths(value, c)) {
      error = "zsync control file has unusable Hash-Lengths: " + value;
      return false;
    }
  } else if (key == "SHA-1") {
    if (duplicate(seen.sha1)) return false;
    if (!is_lower_hex(value, 40)) {
      error = "zsync control file has an unusable SHA-1: " + value;
      return false;
    }
    c.sha1 = value;
  } else if (key == "URL") {
    if (c.url.empty()) c.url = value;
  } else if (key == "Filename") {
    c.filename = value;
  } else if (key == "MTime") {
    // "MD4" fails this condition and falls through to success like an unknown key.
    c.mtime = value;
  } else if (key == "Strong-Hash-Algorithm" && value != "MD4") {
    error = "zsync control file uses another block checksum: " + value;
    return false;
  }
  // Other lines (Z-URL, Z-Map2, Recompress, Safe...) do not change the block checksums.
  return true;
}

// Reads "Key: value" lines up to the blank line; `pos` ends at the first checksum byte.
bool parse_headers(const std::string& text, size_t& pos, ZsyncControl& c, std::string& error) {
  HeaderSeen seen;
  for (size_t count = 0;; ++count) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) {
      error = "zsync control file ends inside its header";
      return false;
    }
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // `pos` has already moved past the blank line, so it stands on the first checksum byte even if
    // that byte is itself a newline.
    if (line.empty()) break;
    if (line.size() > kMaxHeaderLine || count >= kMaxHeaders) {
      error = "zsync control file has an oversized header";
      return false;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0) {
      error = "zsync control file has a malformed header line";
      return false;
    }
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (count == 0) {
      if (key != "zsync" || value.empty()) {
        error = "not a zsync control file";
        return false;
      }
      c.version = value;
      continue;
    }
    if (!apply_header(key, value, c, seen, error)) return false;
  }
  if (c.version.empty()) {
    error = "not a zsync control file";
    return false;
  }
  if (!seen.block_size || !seen.length || !seen.hash_lengths) {
    error = "zsync control file lacks Blocksize, Length or Hash-Lengths";
    return false;
  }
  return true;
}

}  // namespace

uint32_t zsync_rsum_mask(uint32_t rsum_bytes) {
  // Stored bytes are the low end of the packed sum: 2 bytes give 0xffff, 3 give 0xffffff. Four is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  return rsum_bytes >= 4 ? 0xffffffffu : (uint32_t(1) << (8 * rsum_bytes)) - 1;
}

bool parse_zsync_control(const std::string& text, ZsyncControl& control, std::string& error) {
  if (text.size() > kZsyncControlMaxSize) {
    error = "zsync control file is larger than " + std::to_string(kZsyncControlMaxSize) + " bytes";
    return false;
  }
  ZsyncControl c;
  size_t pos = 0;
  if (!parse_headers(text, pos, c, error)) return false;
  // Rounds up so a short last block counts: 5000 bytes in blocks of 2048 make 3.
  c.blocks = (c.length + c.block_size - 1) / c.block_size;
  const uint64_t record = c.rsum_bytes + c.checksum_bytes;
  const uint64_t have = text.size() - pos;
  // Checked before the vectors are sized, so a huge Length in a short file is refused without
  // allocating for it.
  if (have / record < c.blocks) {
    error = "zsync control file holds checksums for " + std::to_string(have / record) +
            " blocks, " + std::to_string(c.blocks) + " expected";
    return false;
  }
  if (have != c.blocks * record) {
    error = "zsync control file has data after its checksums";
    return false;
  }
  c.rsums.resize(c.blocks);
  c.checksums.resize(c.blocks * c.checksum_bytes);
  // Read as unsigned bytes; a negative char would smear its sign bits over `r` below.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data()) + pos;
  for (uint64_t i = 0; i < c.blocks; ++i, p += record) {
    // The file keeps the trailing bytes of the big-endian pair a, b.
    uint32_t r = 0;
    for (uint32_t k = 0; k < c.rsum_bytes; ++k) r = (r << 8) | p[k];
    c.rsums[i] = r;
    std::memcpy(&c.checksums[i * c.checksum_bytes], p + c.rsum_bytes, c.checksum_bytes);
  }
  control = std::move(c);
  return true;
}
