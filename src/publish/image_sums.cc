/*
 * Reads an image once and derives its digests and zsync block sums together, then writes those
 * sums out as a control file. hash_image alternates two buffers: while one piece is hashed by
 * hash_piece's threads, a reader thread fills the other, and both sides are joined before the
 * buffers swap. The layout must be chosen before hashing starts, because it sizes the arrays that
 * the block threads write into. zsync_control_text later relies on the same layout to walk those
 * arrays.
 */
#include "publish/image_sums.h"

#include <errno.h>
#include <nettle/md4.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/sha256.h"

namespace {

// A piece a multiple of every block size, large enough that the threads of a piece outlast
// their start.
constexpr size_t kPiece = size_t{16} << 20;

std::string hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The rolling sum of one block packed as (a << 16) | b, each part modulo 65536.
uint32_t block_rsum(const uint8_t* p, size_t n) {
  // The 32-bit sums may wrap without harm, since 2^32 is a multiple of 65536. Bytes 1, 2, 3 give a
  // = 6 and b = 1 + 3 + 6 = 10, packed as 0x0006000a.
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return ((a & 0xffff) << 16) | (b & 0xffff);
}

// The sums of blocks `first` to `last` (exclusive) of a piece that begins at block `base`.
void sum_blocks(const uint8_t* piece, size_t piece_size, uint64_t base, uint64_t first,
                uint64_t last, ZsyncControl& c) {
  const uint32_t mask = zsync_rsum_mask(c.rsum_bytes);
  std::vector<uint8_t> padded(c.block_size);
  for (uint64_t k = first; k < last; ++k) {
    // `k` counts from the start of the piece, while results are stored at `base + k`, the block's
    // number in the file.
    const size_t offset = size_t(k) * c.block_size;
    const uint8_t* block = piece + offset;
    const size_t have = std::min<size_t>(c.block_size, piece_size - offset);
    if (have < c.block_size) {
      // The last block counts as padded with zeros.
      std::fill(padded.begin(), padded.end(), 0);
      std::memcpy(padded.data(), block, have);
      block = padded.data();
    }
    // Each thread writes only the entries of its own blocks in arrays sized beforehand, so no lock
    // is needed; resizing them during hashing would break that.
    c.rsums[base + k] = block_rsum(block, c.block_size) & mask;
    md4_ctx ctx;
    uint8_t digest[MD4_DIGEST_SIZE];
    md4_init(&ctx);
    md4_update(&ctx, c.block_size, block);
    md4_digest(&ctx, sizeof digest, digest);
    // Only the leading `checksum_bytes` of the 16 digest bytes are kept.
    std::memcpy(&c.checksums[(base + k) * c.checksum_bytes], digest, c.checksum_bytes);
  }
}

unsigned block_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Two cores are left for the digest threads where possible: 8 cores give 4 threads, 4 give 2,
  // and 2 give 1. hardware_concurrency may return 0, which counts as one core.
  return std::max(1u, std::min(4u, cores > 2 ? cores - 2 : 1));
}

struct Digests {
  Sha256 sha256;
  sha1_ctx sha1;
  Digests() { sha1_init(&sha1); }
};

// Hashes one piece on threads of its own: the two digests in file order, the blocks in slices.
void hash_piece(const uint8_t* piece, size_t size, uint64_t first_block, Digests& d,
                ImageSums& sums, bool control) {
  std::vector<std::thread> threads;
  // Each digest depends on byte order, so it gets a single thread per piece and carries its state
  // over to the next.
  threads.emplace_back([&] { d.sha256.update(piece, size); });
  threads.emplace_back([&] { sha1_update(&d.sha1, size, piece); });
  if (control) {
    const uint32_t bs = sums.control.block_size;
    const uint64_t blocks = (size + bs - 1) / bs;
    const unsigned n = block_threads();
    // Rounding up can need fewer slices than threads: 5 blocks over 4 threads make slices of 2, 2
    // and 1.
    const uint64_t per = (blocks + n - 1) / n;
    for (uint64_t first = 0; first < blocks; first += per) {
      const uint64_t last = std::min(blocks, first + per);
      threads.emplace_back(
          [&, first, last] { sum_blocks(piece, size, first_block, first, last, sums.control); });
    }
  }
  for (std::thread& t : threads) t.join();
}

// Fills `buffer` with up to kPiece bytes; the count read, or -1 with errno set.
ssize_t read_piece(int fd, uint8_t* buffer) {
  size_t have = 0;
  // Short reads are continued, so a count below kPiece means the end of the file. Every piece
  // before the last is thus full, which keeps block boundaries aligned with piece boundaries.
  while (have < kPiece) {
    const ssize_t n = ::read(fd, buffer + have, kPiece - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    have += size_t(n);
  }
  return ssize_t(have);
}

}  // namespace

// For 100000000 bytes: blocks of 4096, 24415 of them, and 2 sequential matches. The rolling sum
// needs ceil(1.87) = 2 bytes; the strong sum needs ceil(3.82) = 4, but the floor `at_least` is 5,
// so 5 are kept.
void choose_zsync_layout(uint64_t length, ZsyncControl& c) {
  c.block_size = length < 100000000 ? 2048 : 4096;
  c.length = length;
  c.blocks = (length + c.block_size - 1) / c.block_size;
  // An empty file counts as one byte here, as the logarithm of 0 is not finite.
  const double len = double(std::max<uint64_t>(length, 1));
  const double bs = double(c.block_size);
  const double per_block = double(1 + length / c.block_size);
  c.seq_matches = length > c.block_size ? 2 : 1;
  int rsum =
      int(std::ceil(((std::log(len) + std::log(bs)) / std::log(2.0) - 8.6) / c.seq_matches / 8));
  c.rsum_bytes = uint32_t(std::min(4, std::max(2, rsum)));
  int strong = int(
      std::ceil((20 + (std::log(len) + std::log(per_block)) / std::log(2.0)) / c.seq_matches / 8));
  const int at_least = int((7.9 + (20 + std::log(per_block) / std::log(2.0))) / 8);
  c.checksum_bytes = uint32_t(std::min(16, std::max(strong, at_least)));
}

bool hash_image(int fd, uint64_t size, bool control, ImageSums& sums, std::string& error,
                std::atomic<uint64_t>* done, const std::atomic<bool>* cancel) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Results are gathered here and moved to `sums` only at the end, so a failed or cancelled call
  // leaves the caller's value unchanged.
  ImageSums out;
  out.has_control = control && size > 0;
  if (out.has_control) {
    choose_zsync_layout(size, out.control);
    out.control.rsums.resize(out.control.blocks);
    out.control.checksums.resize(out.control.blocks * out.control.checksum_bytes);
  }
  std::unique_ptr<uint8_t[]> buffers[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[kPiece]),
                                           std::unique_ptr<uint8_t[]>(new uint8_t[kPiece])};
  Digests digests;
  uint64_t total = 0;
  ssize_t have = read_piece(fd, buffers[0].get());
  int read_errno = errno;
  for (int cur = 0; have > 0; cur ^= 1) {
    if (cancel != nullptr && cancel->load()) {
      error = "cancelled";
      return false;
    }
    // The file has grown past `size`. Stopping before hashing keeps block numbers within the
    // arrays, and `have`, still positive, makes the check after the loop fail.
    if (total + uint64_t(have) > size) break;
    ssize_t next = 0;
    // The next piece is read while this one is hashed.
    std::thread reader([&] {
      next = read_piece(fd, buffers[cur ^ 1].get());
      // errno belongs to each thread, so the reader has to save its own before it ends. `next` and
      // `read_errno` are looked at only after the join.
      read_errno = errno;
    });
    // `total` is a whole number of full pieces here, so the division is exact: with 4096-byte
    // blocks the second piece begins at block 4096.
    const uint64_t first_block = out.has_control ? total / out.control.block_size : 0;
    hash_piece(buffers[cur].get(), size_t(have), first_block, digests, out, out.has_control);
    reader.join();
    total += uint64_t(have);
    if (done != nullptr) done->fetch_add(uint64_t(have));
    have = next;
  }
  if (have < 0) {
    error = std::strerror(read_errno);
    return false;
  }
  // A file that shrank leaves `total` below `size`; one that grew leaves `have` above 0.
  if (total != size || have > 0) {
    error = "it changed while it was read";
    return false;
  }
  out.size = total;
  out.sha256 = sha256_hex(digests.sha256);
  uint8_t sha1[SHA1_DIGEST_SIZE];
  sha1_digest(&digests.sha1, sizeof sha1, sha1);
  out.sha1 = hex(sha1, sizeof sha1);
  if (out.has_control) out.control.sha1 = out.sha1;
  sums = std::move(out);
  return true;
}

std::string zsync_control_text(const ImageSums& sums, const std::string& filename,
                               const std::string& url) {
  const ZsyncControl& c = sums.control;
  std::string out = "zsync: 0.6.2\n";
  out += "Filename: " + filename + "\n";
  out += "Blocksize: " + std::to_string(c.block_size) + "\n";
  out += "Length: " + std::to_string(c.length) + "\n";
  out += "Hash-Lengths: " + std::to_string(c.seq_matches) + "," + std::to_string(c.rsum_bytes) +
         "," + std::to_string(c.checksum_bytes) + "\n";
  out += "URL: " + url + "\n";
  // The empty line ends the text header; the binary sums follow directly.
  out += "SHA-1: " + sums.sha1 + "\n\n";
  out.reserve(out.size() + c.blocks * (c.rsum_bytes + c.checksum_bytes));
  // Each block contributes its rolling sum, then its strong sum. A rolling sum of 0x0006000a is
  // written as 00 0a with 2 bytes, or 06 00 0a with 3.
  for (uint64_t i = 0; i < c.blocks; ++i) {
    // The trailing bytes of the big-endian pair a, b.
    for (uint32_t k = c.rsum_bytes; k > 0; --k) out += char((c.rsums[i] >> (8 * (k - 1))) & 0xff);
    out.append(reinterpret_cast<const char*>(&c.checksums[i * c.checksum_bytes]), c.checksum_bytes);
  }
  return out;
}
