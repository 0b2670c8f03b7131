/*
 * Tests parse_zsync_control on control files that the real zsyncmake writes for a generated image,
 * so each test skips itself where that tool is not installed. The parsed fields are compared with
 * known values, and the sums of the blocks with sums computed here from the image's bytes. The
 * other tests take the same good text, edit or cut it through with_header and substr, and expect
 * either a refusal with a fitting message or the same checksums as before.
 */
#include "fetch/zsync_control.h"

#include <gtest/gtest.h>
#include <nettle/md4.h>

#include <cstring>

#include "fetch/zsync_test_files.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// 4194304 + 1234 = 4195538 bytes. The repeated Length case below spells this number out, so the
// two belong together.
constexpr size_t kTargetSize = (4u << 20) + 1234;  // the last block is short

// The image's bytes stay beside the control text so that a test can compute the sums again without
// reading the file.
struct RealControl {
  std::string target;
  std::string text;
};

// The text is empty when zsyncmake fails, which is why the callers assert that it is not before
// they use it.
RealControl real_control(const ScopedTempDir& dir) {
  RealControl r;
  r.target = test_bytes(kTargetSize, 7);
  write_test_file(dir.path() / "image.qcow2", r.target);
  r.text = make_zsync_control(dir.path() / "image.qcow2", "http://elsewhere.invalid/other.img");
  return r;
}

// Replaces the value of the first `key` header. The search includes the newline before the key, so
// "URL" does not match inside "Z-URL", and a key on the very first line is not found; the text
// then comes back unchanged. A value may hold newlines, which adds further header lines after the
// replaced one.
std::string with_header(const std::string& text, const std::string& key, const std::string& value) {
  const size_t at = text.find("\n" + key + ": ");
  if (at == std::string::npos) return text;
  const size_t eol = text.find('\n', at + 1);
  return text.substr(0, at + 1) + key + ": " + value + text.substr(eol);
}

}  // namespace

TEST(ZsyncControl, ReadsWhatZsyncmakeWrites) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const RealControl r = real_control(dir);
  ASSERT_FALSE(r.text.empty());
  ZsyncControl c;
  std::string error;
  ASSERT_TRUE(parse_zsync_control(r.text, c, error)) << error;
  EXPECT_EQ("0.6.2", c.version);
  EXPECT_EQ("image.qcow2", c.filename);
  EXPECT_EQ(kTargetSize, c.length);
  EXPECT_EQ(2048u, c.block_size);
  // Rounds up: (4195538 + 2047) / 2048 is 2049, which is 2048 full blocks and one of 1234 bytes.
  EXPECT_EQ((kTargetSize + 2047) / 2048, c.blocks);
  EXPECT_EQ("http://elsewhere.invalid/other.img", c.url);  // kept, for information only
  EXPECT_EQ(40u, c.sha1.size());
  // These two stop the test on a mismatch, as the loop below indexes both vectors by block.
  ASSERT_EQ(c.blocks, c.rsums.size());
  ASSERT_EQ(c.blocks * c.checksum_bytes, c.checksums.size());

  // Every block's stored sums agree with sums computed here over the zero-padded block.
  const uint32_t mask = zsync_rsum_mask(c.rsum_bytes);
  for (uint64_t id = 0; id < c.blocks; ++id) {
    // For the last block substr yields just 1234 bytes, and the resize adds 814 zeros.
    std::string block = r.target.substr(id * c.block_size, c.block_size);
    block.resize(c.block_size, '\0');
    // a is the plain sum of the bytes and b weights them by their distance from the block's end:
    // the bytes 3, 5 would give a = 8 and b = 2 * 3 + 1 * 5 = 11. The casts to uint8_t keep bytes
    // above 127 from counting as negative.
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < block.size(); ++i) {
      a += uint8_t(block[i]);
      b += uint32_t(block.size() - i) * uint8_t(block[i]);
    }
    // a fills the upper 16 bits and b the lower. The mask is applied to the computed side alone,
    // so the parsed sum must already have the other bits clear.
    ASSERT_EQ((((a & 0xffff) << 16) | (b & 0xffff)) & mask, c.rsums[id]) << id;
    md4_ctx ctx;
    uint8_t digest[MD4_DIGEST_SIZE];
    md4_init(&ctx);
    md4_update(&ctx, block.size(), reinterpret_cast<const uint8_t*>(block.data()));
    md4_digest(&ctx, sizeof digest, digest);
    // The checksums lie end to end, checksum_bytes for a block, and hold just the start of the
    // 16-byte digest.
    ASSERT_EQ(0, std::memcmp(digest, &c.checksums[id * c.checksum_bytes], c.checksum_bytes)) << id;
  }
}

TEST(ZsyncControl, RefusesBadFiles) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string good = real_control(dir).text;
  ASSERT_FALSE(good.empty());
  // A blank line ends the header; adding 2 steps over both newlines to the first record.
  const size_t body = good.find("\n\n") + 2;
  const size_t record = good.size() - body;  // all records
  // Cutting at body - 1 drops the second newline, so the header has no end. A Length of 8389000
  // needs 4097 blocks of 2048, about twice the records present. The Blocksize 4294967296 is 2^32,
  // one more than 32 bits hold.
  const struct {
    const char* name;
    std::string text;
    // A part of the expected message, so that a case refused for some other reason fails.
    const char* error_part;
  } cases[] = {
      {"empty", "", "header"},
      {"cut in the header", good.substr(0, 40), "header"},
      {"cut before the checksums", good.substr(0, body - 1), "header"},
      {"cut in the checksums", good.substr(0, body + record / 2), "expected"},
      {"one checksum short", good.substr(0, good.size() - 5), "expected"},
      {"trailing bytes", good + "x", "after its checksums"},
      {"huge", good + std::string(kZsyncControlMaxSize, '\0'), "larger than"},
      {"not zsync", "hello: 1\n" + good.substr(good.find('\n') + 1), "not a zsync"},
      {"Length 0", with_header(good, "Length", "0"), "Length"},
      {"Length absurd", with_header(good, "Length", "99999999999999999999"), "Length"},
      {"Length signed", with_header(good, "Length", "-5"), "Length"},
      {"Length larger than its checksums", with_header(good, "Length", "8389000"), "expected"},
      {"Blocksize 0", with_header(good, "Blocksize", "0"), "Blocksize"},
      {"Blocksize not a power of two", with_header(good, "Blocksize", "2000"), "Blocksize"},
      {"Blocksize too small", with_header(good, "Blocksize", "256"), "Blocksize"},
      {"Blocksize absurd", with_header(good, "Blocksize", "4294967296"), "Blocksize"},
      {"seq_matches 0", with_header(good, "Hash-Lengths", "0,2,3"), "Hash-Lengths"},
      {"seq_matches 3", with_header(good, "Hash-Lengths", "3,2,3"), "Hash-Lengths"},
      {"rsum 0", with_header(good, "Hash-Lengths", "2,0,3"), "Hash-Lengths"},
      {"rsum 5", with_header(good, "Hash-Lengths", "2,5,3"), "Hash-Lengths"},
      {"checksum 2", with_header(good, "Hash-Lengths", "2,2,2"), "Hash-Lengths"},
      {"checksum 17", with_header(good, "Hash-Lengths", "2,2,17"), "Hash-Lengths"},
      {"two lengths", with_header(good, "Hash-Lengths", "2,2"), "Hash-Lengths"},
      {"four lengths", with_header(good, "Hash-Lengths", "2,2,3,4"), "Hash-Lengths"},
      {"bad SHA-1", with_header(good, "SHA-1", "xyz"), "SHA-1"},
      {"no Blocksize", std::string(good).replace(good.find("Blocksize"), 9, "Blockszie"), "lacks"},
      {"repeated Length", with_header(good, "Length", "4195538\nLength: 4195538"), "repeats"},
      {"another strong checksum",
       with_header(good, "SHA-1",
                   good.substr(good.find("SHA-1: ") + 7, 40) + "\nStrong-Hash-Algorithm: SHA-1"),
       "another block checksum"},
  };
  for (const auto& c : cases) {
    ZsyncControl control;
    // 77 is not a power of two, so no accepted file could have set it.
    control.block_size = 77;
    std::string error;
    EXPECT_FALSE(parse_zsync_control(c.text, control, error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.error_part)) << c.name << ": " << error;
    EXPECT_EQ(77u, control.block_size) << c.name << ": the record changed on failure";
  }
}

TEST(ZsyncControl, IgnoresHeadersThatDoNotChangeTheChecksums) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string good = real_control(dir).text;
  ASSERT_FALSE(good.empty());
  // The newlines in the value add a second URL, a Z-URL and a Strong-Hash-Algorithm that names
  // MD4, the checksum already in use; naming SHA-1 there is refused.
  const std::string extra = with_header(good, "URL",
                                        "http://elsewhere.invalid/other.img\nURL: http://second/\n"
                                        "Z-URL: http://z/\nStrong-Hash-Algorithm: MD4");
  ZsyncControl a, b;
  std::string error;
  ASSERT_TRUE(parse_zsync_control(good, a, error)) << error;
  ASSERT_TRUE(parse_zsync_control(extra, b, error)) << error;
  // The first URL is kept when the header repeats.
  EXPECT_EQ("http://elsewhere.invalid/other.img", b.url);
  EXPECT_EQ(a.rsums, b.rsums);
  EXPECT_EQ(a.checksums, b.checksums);
}
