/*
 * Checks when an index is accepted as signed or unsigned, when a signing time counts as a
 * rollback, and which UTC timestamps parse. Bodies go through a temporary file and reach
 * read_index as a descriptor, along with the signature text, an optional ready-made hash and the
 * trusted keys. Fixture signatures come from two keys, and by_b is dated 60 seconds after
 * kSignedAt, which gives the rollback test its boundary.
 */
#include "catalog/index_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/utc_time.h"
#include "catalog/index_parser.h"
#include "support/minisign_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

MinisignKey key(const std::string& name) { return fixture_key(name); }

// Reads `body` from a file, as the cache and a download are read.
TrustedIndex read_body(const std::string& body, const std::string& signature,
                       const std::vector<MinisignKey>& keys, int64_t now = kNow) {
  ScopedTempDir tmp;
  write_test_file(tmp.path() / "index.json", body);
  const int fd = ::open((tmp.path() / "index.json").c_str(), O_RDONLY | O_CLOEXEC);
  TrustedIndex read = read_index(fd, signature, nullptr, keys, now);
  ::close(fd);
  return read;
}

// With an empty key list no signature is asked for, so the read succeeds and nothing is marked as
// signed. The unparsable expiry neither fails the read nor shows up in expired_on.
TEST(ReadIndex, WithoutKeysAnIndexIsTakenUnsigned) {
  TrustedIndex read = read_body(R"({"images":[{"id":"x","url":"u"}],"expires":"junk"})", "", {});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_FALSE(read.is_signed);
  EXPECT_EQ("", read.expired_on);
  EXPECT_FALSE(read.index.images[0].from_signed_index);
}

// The last row's body is not JSON, yet the signature error is expected, so the signature check has
// to come before parsing.
TEST(ReadIndex, SignatureDecidesBeforeAnythingIsParsed) {
  const std::string body = fixture("index.json");
  const struct {
    const char* name;
    std::string body;
    std::string signature;
    std::vector<MinisignKey> keys;
    const char* error;  // empty: taken
  } cases[] = {
      {"hashed", body, fixture("index.json.minisig"), {key("a.pub")}, ""},
      {"legacy", body, fixture("legacy.minisig"), {key("a.pub")}, ""},
      {"two keys, the second matches",
       body,
       fixture("by_b.minisig"),
       {key("a.pub"), key("b.pub")},
       ""},
      {"untrusted key",
       body,
       fixture("by_b.minisig"),
       {key("a.pub")},
       "index signature is not valid: signed by an untrusted key"},
      {"another index",
       fixture("other.json"),
       fixture("index.json.minisig"),
       {key("a.pub")},
       "index signature is not valid: signature does not match"},
      {"legacy, another index",
       fixture("other.json"),
       fixture("legacy.minisig"),
       {key("a.pub")},
       "index signature is not valid: signature does not match"},
      {"no signature", body, "", {key("a.pub")}, "index signature is not valid: malformed"},
      {"not JSON, but signed", "not json", "", {key("a.pub")}, "index signature is not valid"},
  };
  for (const auto& c : cases) {
    TrustedIndex read = read_body(c.body, c.signature, c.keys);
    // Compared as a prefix, so a row may leave out the tail of a message. An empty prefix matches
    // any error, which is why read.ok is compared separately.
    const std::string want = c.error;
    EXPECT_EQ(want.empty(), read.ok) << c.name << ": " << read.error;
    EXPECT_EQ(want, read.error.substr(0, want.size())) << c.name;
    if (!read.ok) {
      EXPECT_TRUE(read.index.images.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(read.is_signed) << c.name;
    ASSERT_EQ(1u, read.index.images.size()) << c.name;
    EXPECT_TRUE(read.index.images[0].from_signed_index) << c.name;
    EXPECT_TRUE(read.index.images[0].sha256_given) << c.name;
  }
  EXPECT_EQ(kSignedAt, read_body(body, fixture("index.json.minisig"), {key("a.pub")}).signed_at);
}

TEST(ReadIndex, TheStreamedHashStandsForTheBytes) {
  ScopedTempDir tmp;
  write_test_file(tmp.path() / "index.json", fixture("index.json"));
  const int fd = ::open((tmp.path() / "index.json").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor refers to index.json in both reads, so the failure with the hash of other.json
  // shows that the given hash is what the signature is checked against.
  const Blake2b512 right = blake2b_512(fixture("index.json"));
  const Blake2b512 wrong = blake2b_512(fixture("other.json"));
  EXPECT_TRUE(read_index(fd, fixture("index.json.minisig"), &right, {key("a.pub")}, kNow).ok);
  EXPECT_FALSE(read_index(fd, fixture("index.json.minisig"), &wrong, {key("a.pub")}, kNow).ok);
  ::close(fd);
}

TEST(IsRollback, OnlyAnEarlierSigningTimeThanAnAuthenticOneSeen) {
  const std::vector<MinisignKey> keys = {key("a.pub"), key("b.pub")};
  const std::string seen = fixture("by_b.minisig");  // kSignedAt + 60
  EXPECT_TRUE(is_rollback(kSignedAt, seen, keys));
  // An equal time is no rollback, so the index already seen can be fetched again.
  EXPECT_FALSE(is_rollback(kSignedAt + 60, seen, keys));
  EXPECT_FALSE(is_rollback(kSignedAt + 61, seen, keys));
  // A signature by a key no longer trusted, or none, proves nothing.
  EXPECT_FALSE(is_rollback(kSignedAt, seen, {key("a.pub")}));
  EXPECT_FALSE(is_rollback(kSignedAt, "", keys));
  std::string forged = seen;
  // The offset 10 is the length of "timestamp:", so the first digit of the time becomes 9. That
  // cannot make the time earlier, so false here means the altered signature no longer counts as
  // seen.
  forged.replace(forged.find("timestamp:") + 10, 1, "9");
  EXPECT_FALSE(is_rollback(kSignedAt, forged, keys));
}

TEST(ParseUtcTime, Rfc3339InUtcOnly) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2001-02-03T04:05:06Z", true, 981173106},
      {"2024-02-29T23:59:59Z", true, 1709251199},
      {"2024-02-29t23:59:59z", true, 1709251199},
      {"2024-05-01T12:00:00.250Z", true, 1714564800},
      {"2024-05-01T12:00:00+00:00", true, 1714564800},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2024-05-01T12:00:00+02:00", false, 0},
      {"2024-05-01T12:00:00", false, 0},
      {"2024-05-01 12:00:00Z", false, 0},
      {"2024-13-01T12:00:00Z", false, 0},
      {"2024-05-01T24:00:00Z", false, 0},
      {"2024-05-01T12:00:00.Z", false, 0},
      {"24-05-01T12:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that the epoch row, whose result is 0, proves the value was written.
    int64_t seconds = -1;
    EXPECT_EQ(c.ok, parse_utc_time(c.text, seconds)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.seconds, seconds) << c.text;
    }
  }
}

}  // namespace
