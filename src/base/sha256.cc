/*
 * Computes SHA-256 digests and checks digest text. Sha256::update feeds whole 64-byte blocks to a
 * compression routine picked once from the processor's features, and buffers the remainder in the
 * struct. sha256_hex then appends the padding and the message length through the same update,
 * which is why the state must not be fed further once it returns. sha256_file drives both over a
 * descriptor, and the digest helpers bring text to the lowercase form sha256_hex prints.
 */
#include "base/sha256.h"

#include <cpuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/text.h"

// Shared with the SHA extensions path in sha256_shani.cc.
extern const uint32_t kSha256RoundConstants[64];
// The extern declaration gives this external linkage, which a namespace-scope const lacks by
// default; without it the other path would not link.
alignas(16) const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

constexpr size_t kFileChunk = 1 << 20;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Schedule word `i` (16..63) in place over the 16-word window `w`.
inline uint32_t next_word(uint32_t* w, int i) {
  // Slot i & 15 still holds word i - 16, so adding the other three terms completes the recurrence.
  // Words must be made once each, in rising order: for i = 16, slot 0 is overwritten from slots
  // 14, 9 and 1.
  return w[i & 15] +=
         small_sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + small_sigma0(w[(i - 15) & 15]);
}

// One round; the caller rotates the roles of the working variables instead of moving them.
// `bc` holds b ^ c on entry and leaves a ^ b, which is the next round's b ^ c, so that
// the majority costs one operation less.
inline void sha_round(uint32_t a, uint32_t b, uint32_t& bc, uint32_t& d, uint32_t e, uint32_t f,
                      uint32_t g, uint32_t& h, uint32_t k_plus_w) {
  const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + k_plus_w;
  const uint32_t ab = a ^ b;
  // Where a and b agree the majority is b; where they differ, b is flipped only if it also differs
  // from c, since a and c then agree.
  const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ (ab & bc));
  bc = ab;
  d += t1;
  h = t1 + t2;
}

using BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t);

BlocksFn choose_blocks_fn() {
  return sha256_shani_available() ? sha256_blocks_shani : sha256_blocks_portable;
}

// Decided once per process, on first use, so that static initialisers elsewhere may hash too.
BlocksFn blocks_fn() {
  static const BlocksFn fn = choose_blocks_fn();
  return fn;
}

struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() { ::close(fd); }
};

}  // namespace

bool sha256_shani_available() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  // Taken out now, because the leaf 7 query below overwrites ecx.
  const bool ssse3 = ecx & bit_SSSE3;
  const bool sse41 = ecx & bit_SSE4_1;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  const uint32_t* k = kSha256RoundConstants;
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t x = b ^ c;
#pragma GCC unroll 2
    for (int i = 0; i < 16; i += 8) {
      // Each round leaves the new e in d and the new a in h, so the next call shifts the names by
      // one; after eight rounds they line up again, hence the step of 8.
      sha_round(a, b, x, d, e, f, g, h, k[i] + w[i]);
      sha_round(h, a, x, c, d, e, f, g, k[i + 1] + w[i + 1]);
      sha_round(g, h, x, b, c, d, e, f, k[i + 2] + w[i + 2]);
      sha_round(f, g, x, a, b, c, d, e, k[i + 3] + w[i + 3]);
      sha_round(e, f, x, h, a, b, c, d, k[i + 4] + w[i + 4]);
      sha_round(d, e, x, g, h, a, b, c, k[i + 5] + w[i + 5]);
      sha_round(c, d, x, f, g, h, a, b, k[i + 6] + w[i + 6]);
      sha_round(b, c, x, e, f, g, h, a, k[i + 7] + w[i + 7]);
    }
#pragma GCC unroll 6
    for (int i = 16; i < 64; i += 8) {
      sha_round(a, b, x, d, e, f, g, h, k[i] + next_word(w, i));
      sha_round(h, a, x, c, d, e, f, g, k[i + 1] + next_word(w, i + 1));
      sha_round(g, h, x, b, c, d, e, f, k[i + 2] + next_word(w, i + 2));
      sha_round(f, g, x, a, b, c, d, e, k[i + 3] + next_word(w, i + 3));
      sha_round(e, f, x, h, a, b, c, d, k[i + 4] + next_word(w, i + 4));
      sha_round(d, e, x, g, h, a, b, c, k[i + 5] + next_word(w, i + 5));
      sha_round(c, d, x, f, g, h, a, b, k[i + 6] + next_word(w, i + 6));
      sha_round(b, c, x, e, f, g, h, a, k[i + 7] + next_word(w, i + 7));
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void Sha256::transform(const uint8_t* block_data) { blocks_fn()(state, block_data, 1); }

void Sha256::update(const void* data, size_t n) {
  if (n == 0) return;  // `data` may then be null, which memcpy must not see
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_len += n;
  if (block_len > 0) {
    // With 60 bytes buffered and 200 arriving, 4 complete the block, 192 are compressed straight
    // from the input as three blocks, and 4 are buffered.
    const size_t take = n < 64 - block_len ? n : size_t(64 - block_len);
    std::memcpy(block + block_len, p, take);
    block_len += take;
    p += take;
    n -= take;
    // Everything is buffered and n is 0 here; falling through would reset block_len to 0 and lose
    // those bytes.
    if (block_len < 64) return;
    transform(block);
    block_len = 0;
  }
  if (n >= 64) {
    blocks_fn()(state, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) std::memcpy(block, p, n);
  block_len = n;
}

std::string sha256_hex(Sha256& h) {
  // Read before padding, since update adds the padding to total_len too.
  const uint64_t bits = h.total_len * 8;
  uint8_t padding[64] = {0x80};
  // Brings the buffer to 56 bytes, leaving 8 for the length. With 3 buffered it adds 53; with 60
  // there is no room, so 60 more run into a further block. The largest case, 56 buffered, takes
  // all 64 bytes of the array.
  h.update(padding, h.block_len < 56 ? 56 - h.block_len : 120 - h.block_len);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (56 - 8 * i));
  h.update(length, sizeof length);

  static const char digits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    const uint8_t byte = uint8_t(h.state[i / 4] >> (24 - 8 * (i % 4)));
    hex[2 * i] = digits[byte >> 4];
    hex[2 * i + 1] = digits[byte & 0x0f];
  }
  return hex;
}

bool sha256_file(const std::filesystem::path& path, std::string& hex,
                 std::atomic<uint64_t>* counter, const std::atomic<bool>* cancel) {
  FileError error;
  const int fd = open_regular_file(path, error);
  if (fd < 0) return false;
  const DescriptorCloser closer{fd};
  Sha256 h;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFileChunk]);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kFileChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    h.update(buffer.get(), static_cast<size_t>(got));
    if (counter) counter->fetch_add(static_cast<uint64_t>(got));
    // Also ends a run whose last chunk is already hashed, since the end of the file shows only at
    // the next read.
    if (cancel && cancel->load()) return false;
  }
  hex = sha256_hex(h);
  return true;
}

bool is_usable_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string checksum_document_digest(const std::string& document) {
  return lowercase_digest(first_token(document));
}

// Folds first, because is_usable_digest refuses capitals. Surrounding blanks are not removed here,
// so a digest with a trailing newline yields empty; checksum_document_digest cuts out the first
// word beforehand.
std::string lowercase_digest(const std::string& text) {
  std::string digest = text;
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_usable_digest(digest) ? digest : std::string();
}
