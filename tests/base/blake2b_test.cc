/*
 * Checks BLAKE2b-512 against known digests of the empty string and "abc", then checks that
 * streaming a long input in pieces gives the same digest as hashing it at once.
 */
#include "base/blake2b.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_files.h"

namespace {

std::string hex(const Blake2b512& digest) {
  std::string text;
  // Two hex digits and the terminating NUL.
  char byte[3];
  for (const uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

}  // namespace

TEST(Blake2b, KnownDigestsAsB2sumPrintsThem) {
  EXPECT_EQ(
      "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444"
      "934eb04b903a685b1448b755d56f701afe9be2ce",
      hex(blake2b_512("")));
  EXPECT_EQ(
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de"
      "4533cc9518d38aa8dbf1925ab92386edd4009923",
      hex(blake2b_512("abc")));
}

TEST(Blake2b, PiecesOfAnySizeGiveTheWholeDigest) {
  const std::string body = test_bytes(300000, 7);
  const Blake2b512 whole = blake2b_512(body);
  // BLAKE2b works on blocks of 128 bytes, so these sizes fall just below, on and just above a
  // block. With 16384 the last piece is a short one of 5088 bytes.
  for (const size_t piece : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{16384}}) {
    Blake2bStream stream;
    blake2b_start(stream);
    for (size_t at = 0; at < body.size(); at += piece) {
      blake2b_update(stream, std::string_view(body).substr(at, piece));
    }
    EXPECT_EQ(whole, blake2b_finish(stream)) << piece;
  }
}
