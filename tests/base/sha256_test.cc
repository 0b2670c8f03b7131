/*
 * Tests the SHA-256 code at three levels: digests of whole strings and files against fixed hex
 * values, the incremental hasher fed in pieces, and the portable and SHA-extension block functions
 * against each other. pattern supplies reproducible input and write_bytes puts it on disk, so one
 * expected digest can check both memory and file hashing. The last tests cover digest text: what
 * counts as usable, and how upper case and checksum documents are read.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// A pattern that is not periodic in 64 bytes, so block mix-ups change the digest.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Byte 0 is 13 >> 3 = 1 and byte 64 is 10701 >> 3 = 1337, cut to 57, so neighbouring blocks
  // differ. The expected digests of pattern data depend on this formula and change with it.
  for (size_t i = 0; i < n; ++i) s[i] = char(((uint64_t(i) * 167 + 13) >> 3) & 0xff);
  return s;
}

void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(out.good()) << path;
}

TEST(Sha256, Fips180Vectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.digest, digest_of(c.message)) << c.message.size();
}

// Lengths around both padding branches and the block boundary, in memory and from a file.
TEST(Sha256, LengthsAroundPaddingAndBlockBoundary) {
  const struct {
    // Padding adds one byte and an 8-byte length: 55 bytes fill one 64-byte block exactly, 56
    // spill into a second. kMiB + 1 leaves a single byte for the second file chunk.
    size_t n;
    const char* digest;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "3da47017bb1d46cd1c12941746fd7aa1955c290f90432cd9b8a600697e74203e"},
      {56, "86b7d45dc9f56eca915da486797d8279b5bc1670157c01ac66d45cd8d6d34b7b"},
      {63, "5985cbdfecd8a7607f39b959c7be6e488e3814cc86fcdaff21f0faebec3b6744"},
      {64, "91284891684a902330c5c69ad063cd8372305a8abceded97c2e678de568a6072"},
      {65, "71fce075bb7426b9c2a1e5819b180468d8d4fec2946b3b7048c2ab2d7d732416"},
      {kMiB + 1, "8d0e689ad10975e749e57fac32f5a82f8ac88e6a09dac3648a799f61b32a01b6"},
  };
  ScopedTempDir dir;
  for (const auto& c : cases) {
    const std::string data = pattern(c.n);
    EXPECT_EQ(c.digest, digest_of(data)) << c.n;

    const auto path = dir.path() / ("data" + std::to_string(c.n));
    write_bytes(path, data);
    std::string hex;
    EXPECT_TRUE(sha256_file(path, hex)) << c.n;
    EXPECT_EQ(c.digest, hex) << c.n;
  }
}

TEST(Sha256, PiecewiseFeedMatchesWhole) {
  // Pieces of kMiB + 1 give two full pieces and a tail of 100 bytes. As kMiB is a multiple of 64,
  // the second piece starts with one byte already pending.
  const std::string data = pattern(2 * (kMiB + 1) + 100);
  const char* expected = "97583e7164be763b8213e8e31ef559852009a840a42f8ee43570d412446f450d";
  for (size_t piece : {size_t(1), size_t(63), size_t(64), kMiB + 1}) {
    Sha256 h;
    for (size_t off = 0; off < data.size(); off += piece)
      h.update(data.data() + off, std::min(piece, data.size() - off));
    EXPECT_EQ(expected, sha256_hex(h)) << piece;
  }
  // Empty updates interleaved with odd ones must not disturb the partial block.
  Sha256 h;
  for (size_t off = 0; off < data.size();) {
    // Pieces run 1, 2, 4 and on to 64, then 31, 62 and so on, within 1 to 97 bytes, so partial
    // blocks of many lengths occur. The minimum stops the last piece at the end of the data.
    const size_t piece = std::min<size_t>(off % 97 + 1, data.size() - off);
    h.update(nullptr, 0);
    h.update(data.data() + off, piece);
    off += piece;
  }
  EXPECT_EQ(expected, sha256_hex(h));
}

TEST(Sha256, CompressionPathsAgree) {
  if (!sha256_shani_available()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    // 0 to 39 blocks; with 0 there is nothing to compress and the two states must still be equal.
    const size_t blocks = rng() % 40;
    // The extra byte makes room for the offset of one below, so the last block ends exactly at the
    // end of the buffer.
    std::vector<uint8_t> data(blocks * 64 + 1);
    for (auto& b : data) b = uint8_t(rng());
    uint32_t portable[8], shani[8];
    for (int i = 0; i < 8; ++i) portable[i] = shani[i] = uint32_t(rng());
    // Offset by one byte so that the extensions path is also fed unaligned input.
    sha256_blocks_portable(portable, data.data() + 1, blocks);
    sha256_blocks_shani(shani, data.data() + 1, blocks);
    ASSERT_EQ(0, std::memcmp(portable, shani, sizeof portable)) << "blocks=" << blocks;
  }
}

TEST(Sha256File, CountsEveryChunkAndHonoursCancel) {
  ScopedTempDir dir;
  // 2,621,443 bytes: two chunks of 1 MiB and a short third, so the count must include a partial
  // chunk.
  const std::string data = pattern(2 * kMiB + kMiB / 2 + 3);
  const auto path = dir.path() / "image";
  write_bytes(path, data);
  const char* expected = "f01f2ea28a643abe99c1b82d87ef046c4e2737b95f9fd6ebb7a318c277b31828";

  // Starting at 7 shows that the counter is added to, not overwritten.
  std::atomic<uint64_t> counter{7};
  std::atomic<bool> cancel{false};
  std::string hex = "untouched";
  EXPECT_TRUE(sha256_file(path, hex, &counter, &cancel));
  EXPECT_EQ(expected, hex);
  EXPECT_EQ(7 + data.size(), counter.load());

  // An early cancel still hashes and counts the first chunk, then gives up.
  counter = 0;
  cancel = true;
  hex = "untouched";
  EXPECT_FALSE(sha256_file(path, hex, &counter, &cancel));
  EXPECT_EQ("untouched", hex);
  EXPECT_EQ(kMiB, counter.load());
}

TEST(Sha256File, UnreadablePathChangesNothing) {
  ScopedTempDir dir;
  // The first path cannot be opened; a directory can be opened on Linux but not read. Failure at
  // either step must leave the digest and the counter as they were.
  for (const auto& path : {dir.path() / "missing", dir.path()}) {
    std::atomic<uint64_t> counter{42};
    std::string hex = "untouched";
    EXPECT_FALSE(sha256_file(path, hex, &counter)) << path;
    EXPECT_EQ("untouched", hex) << path;
    EXPECT_EQ(42u, counter.load()) << path;
  }
}

TEST(Sha256, UsableDigestText) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string text;
    // Usable means exactly 64 lower-case hex digits with nothing around them, stricter than
    // lowercase_digest, which also takes upper case.
    bool usable;
  } cases[] = {
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {upper, false},
      {good.substr(0, 63), false},
      {good + "0", false},
      {"", false},
      {good.substr(0, 63) + "g", false},
      {good.substr(0, 63) + " ", false},
      {good + "  base.qcow2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.usable, is_usable_digest(c.text)) << c.text;
}

// Hashing tools of several platforms print upper case; the digest is one and the same.
TEST(Sha256, DigestsAreReadInEitherCaseAndKeptInLowerCase) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string mixed = "Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD";
  const struct {
    std::string text;
    std::string digest;
    // checksum_document_digest takes the first token, so white space or a file name may surround
    // the digest, while lowercase_digest needs the digest alone. In the "SHA256 (base.qcow2) = "
    // form the first token is SHA256, so both give an empty string.
    std::string document_digest;
  } cases[] = {
      {good, good, good},
      {upper, good, good},
      {mixed, good, good},
      {upper + "  base.qcow2\n", "", good},
      {"\r\n" + upper + "\r\n", "", good},
      {good.substr(0, 63) + "G", "", ""},
      {"SHA256 (base.qcow2) = " + upper, "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.digest, lowercase_digest(c.text)) << c.text;
    EXPECT_EQ(c.document_digest, checksum_document_digest(c.text)) << c.text;
  }
}

}  // namespace
