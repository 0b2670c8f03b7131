#include "base/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/minisign_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::vector<uint8_t> unbase64(const std::string& line) {
  std::vector<uint8_t> out(line.size());
  size_t len = 0;
  EXPECT_EQ(0, sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &len,
                                 nullptr, sodium_base64_VARIANT_ORIGINAL));
  out.resize(len);
  return out;
}

// `text` with the decoded bytes of line `index` changed by `change` and encoded again.
std::string with_line_bytes(const std::string& text, size_t index,
                            const std::function<void(std::vector<uint8_t>&)>& change) {
  std::vector<std::string> lines = split(text);
  std::vector<uint8_t> bytes = unbase64(lines[index]);
  change(bytes);
  lines[index] = base64(bytes);
  return join(lines);
}

std::string with_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines = split(text);
  lines[index] = line;
  return join(lines);
}

std::string without_lines_from(const std::string& text, size_t count) {
  std::vector<std::string> lines = split(text);
  lines.resize(count);
  return join(lines);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

SignatureRules rules_at(int64_t now, bool require_timestamp = true) {
  SignatureRules rules;
  rules.now = now;
  rules.require_timestamp = require_timestamp;
  return rules;
}

}  // namespace

TEST(MinisignKey, FileAndBase64LineGiveTheSameKey) {
  const std::string file = fixture("a.pub");
  MinisignKey from_file;
  MinisignKey from_line;
  std::string error;
  ASSERT_TRUE(parse_public_key(file, from_file, error)) << error;
  ASSERT_TRUE(parse_public_key(split(file)[1], from_line, error)) << error;
  EXPECT_EQ(from_file.key_id, from_line.key_id);
  EXPECT_EQ(from_file.public_key, from_line.public_key);
  // minisign names the key in its comment, without leading zeros.
  std::string id = key_id_text(from_file.key_id);
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(std::string::npos, split(file)[0].find(id)) << split(file)[0];
}

TEST(MinisignKey, MalformedKeysAreRefusedWithAReason) {
  const std::string file = fixture("a.pub");
  const std::string line = split(file)[1];
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "empty"},
      {"junk", line.substr(0, 20) + "*" + line.substr(21), "not base64"},
      {"byte above 0x7f", line.substr(0, 20) + "\x80" + line.substr(21), "not base64"},
      {"space inside", line.substr(0, 20) + " " + line.substr(20), "not base64"},
      {"short", with_line_bytes(file, 1, [](auto& b) { b.pop_back(); }), "41 bytes, not 42"},
      {"long", with_line_bytes(file, 1, [](auto& b) { b.push_back(0); }), "43 bytes, not 42"},
      {"algorithm", with_line_bytes(file, 1, [](auto& b) { b[1] = 'D'; }), "not an Ed25519"},
      {"crlf", replace_all(file, "\n", "\r\n"), "CRLF"},
      {"binary", std::string("RWQ\0", 4) + line, "binary"},
      {"no comment prefix", "comment\n" + line + "\n", "untrusted comment"},
      {"three lines", file + line + "\n", "nothing else"},
      {"huge", std::string(5000, 'A'), "larger than 4096"},
  };
  for (const auto& c : cases) {
    MinisignKey key = fixture_key("b.pub");
    const MinisignKey before = key;
    std::string error;
    EXPECT_FALSE(parse_public_key(c.text, key, error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.name << ": " << error;
    EXPECT_EQ(before.public_key, key.public_key) << c.name << ": the key is left as it was";
  }
}

TEST(MinisignSignature, BothFormsByEitherTrustedKeyVerify) {
  const MinisignKey a = fixture_key("a.pub");
  const MinisignKey b = fixture_key("b.pub");
  const struct {
    const char* signature;
    std::vector<MinisignKey> keys;
    size_t key_index;
    int64_t timestamp;
    const char* comment;
  } cases[] = {
      {"index.json.minisig", {a}, 0, kSignedAt, "timestamp:1790000000 file:index.json"},
      {"legacy.minisig", {a}, 0, kSignedAt, "timestamp:1790000000 file:index.json"},
      {"index.json.minisig", {b, a}, 1, kSignedAt, "timestamp:1790000000 file:index.json"},
      {"by_b.minisig", {a, b}, 1, kSignedAt + 60, "timestamp:1790000060 file:index.json"},
  };
  const std::string body = fixture("index.json");
  for (const auto& c : cases) {
    const SignatureCheck check =
        verify_signature(body, fixture(c.signature), c.keys, rules_at(kNow));
    EXPECT_TRUE(check.ok) << c.signature << ": " << check.error;
    EXPECT_EQ(SignatureProblem::none, check.problem) << c.signature;
    EXPECT_EQ(c.key_index, check.key_index) << c.signature;
    EXPECT_EQ(key_id_text(c.keys[c.key_index].key_id), check.key_id) << c.signature;
    EXPECT_TRUE(check.has_timestamp) << c.signature;
    EXPECT_EQ(c.timestamp, check.timestamp) << c.signature;
    EXPECT_EQ(c.comment, check.trusted_comment) << c.signature;
  }

  MinisignSignature parsed;
  std::string error;
  ASSERT_TRUE(parse_signature(fixture("index.json.minisig"), parsed, error)) << error;
  EXPECT_TRUE(parsed.hashed);
  ASSERT_TRUE(parse_signature(fixture("legacy.minisig"), parsed, error)) << error;
  EXPECT_FALSE(parsed.hashed);
}

TEST(MinisignSignature, MinisignsOwnTrustedCommentGivesItsTimestamp) {
  const std::string signature = fixture("default_comment.minisig");
  const SignatureCheck check = verify_signature(fixture("index.json"), signature,
                                                {fixture_key("a.pub")}, rules_at(kNow + 100000000));
  ASSERT_TRUE(check.ok) << check.error;
  const std::string comment = split(signature)[2];
  EXPECT_EQ(comment.substr(std::string("trusted comment: ").size()), check.trusted_comment);
  EXPECT_EQ("timestamp:" + std::to_string(check.timestamp) + "\tfile:index.json\thashed",
            check.trusted_comment);
}

TEST(MinisignSignature, MalformedFilesAreRefusedBeforeAnyKeyIsTried) {
  const std::string good = fixture("index.json.minisig");
  const auto sig_bytes = [&](std::function<void(std::vector<uint8_t>&)> change) {
    return with_line_bytes(good, 1, change);
  };
  const std::string sig_line = split(good)[1];
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"huge", with_line(good, 0, "untrusted comment: " + std::string(4000, 'x')),
       "larger than 4096 bytes"},
      {"binary", with_line(good, 0, std::string("untrusted comment: \0\x01", 21)), "binary data"},
      {"escape byte", with_line(good, 2, "trusted comment: timestamp:1 \x1b[2J"), "binary data"},
      {"crlf", replace_all(good, "\n", "\r\n"), "CRLF"},
      {"cr at the end", good + "\r", "CRLF"},
      {"one line", without_lines_from(good, 1), "signature line is missing"},
      {"two lines", without_lines_from(good, 2), "trusted comment line is missing"},
      {"three lines", without_lines_from(good, 3), "global signature line is missing"},
      {"five lines", good + "extra\n", "text follows the global signature"},
      {"trailing blank line", good + "\n", "text follows the global signature"},
      {"no untrusted prefix", with_line(good, 0, "comment: x"), "untrusted comment"},
      {"no trusted prefix", with_line(good, 2, "timestamp:1790000000"), "trusted comment"},
      {"empty signature line", with_line(good, 1, ""), "signature line is empty"},
      {"algorithm", sig_bytes([](auto& b) { b[0] = 'X'; }), "unsupported signature algorithm"},
      {"algorithm case", sig_bytes([](auto& b) { b[0] = 'e'; }), "unsupported"},
      {"short", sig_bytes([](auto& b) { b.pop_back(); }), "73 bytes, not 74"},
      {"long", sig_bytes([](auto& b) { b.push_back(0); }), "75 bytes, not 74"},
      {"global short", with_line_bytes(good, 3, [](auto& b) { b.pop_back(); }),
       "global signature line holds 63 bytes"},
      {"junk", with_line(good, 1, sig_line.substr(0, 30) + "!" + sig_line.substr(31)),
       "signature line is not base64"},
      {"blank in base64", with_line(good, 1, sig_line.substr(0, 30) + " " + sig_line.substr(30)),
       "not base64"},
      {"trailing blank", with_line(good, 1, sig_line + " "), "not base64"},
      {"byte above 0x7f", with_line(good, 1, sig_line.substr(0, 30) + "\xff" + sig_line.substr(31)),
       "signature line is not base64"},
      {"url-safe alphabet", with_line(good, 1, replace_all(sig_line, "/", "_")), "not base64"},
      {"missing padding", with_line(good, 1, sig_line.substr(0, sig_line.size() - 1)),
       "not base64"},
      {"global junk", with_line(good, 3, "####"), "global signature line is not base64"},
  };
  const std::vector<MinisignKey> keys = {fixture_key("a.pub")};
  for (const auto& c : cases) {
    MinisignSignature parsed;
    parsed.trusted_comment = "before";
    std::string error;
    EXPECT_FALSE(parse_signature(c.text, parsed, error)) << c.name;
    EXPECT_EQ("before", parsed.trusted_comment) << c.name;
    EXPECT_EQ(0u, error.rfind("malformed signature: ", 0)) << c.name << ": " << error;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.name << ": " << error;

    const SignatureCheck check =
        verify_signature(fixture("index.json"), c.text, keys, rules_at(kNow));
    EXPECT_FALSE(check.ok) << c.name;
    EXPECT_EQ(SignatureProblem::malformed, check.problem) << c.name;
    EXPECT_EQ(error, check.error) << c.name;
  }
}

TEST(MinisignSignature, WrongKeyFileOrCommentFailsVerification) {
  const std::string good = fixture("index.json.minisig");
  const std::string legacy = fixture("legacy.minisig");
  const std::string body = fixture("index.json");
  std::string one_byte = body;
  one_byte[10] ^= 1;
  const MinisignKey a = fixture_key("a.pub");
  const MinisignKey b = fixture_key("b.pub");
  MinisignKey impostor = b;  // a's key id with another key's bytes
  impostor.key_id = a.key_id;
  const struct {
    const char* name;
    std::string body;
    std::string signature;
    std::vector<MinisignKey> keys;
    SignatureProblem problem;
    std::string error;
  } cases[] = {
      {"by another key",
       body,
       fixture("by_b.minisig"),
       {a},
       SignatureProblem::untrusted_key,
       "signed by an untrusted key (key id " + key_id_text(b.key_id) + ")"},
      {"key id changed",
       body,
       with_line_bytes(good, 1, [](auto& x) { x[2] ^= 0xff; }),
       {a},
       SignatureProblem::untrusted_key,
       "signed by an untrusted key"},
      {"no trusted keys", body, good, {}, SignatureProblem::untrusted_key, "untrusted key"},
      {"one byte changed",
       one_byte,
       good,
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"one byte changed, legacy",
       one_byte,
       legacy,
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"one byte appended",
       body + " ",
       good,
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"empty body", "", good, {a}, SignatureProblem::mismatch, "signature does not match"},
      {"valid for another file",
       body,
       fixture("other.json.minisig"),
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"signature bit flipped",
       body,
       with_line_bytes(good, 1, [](auto& x) { x[40] ^= 4; }),
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"legacy form relabelled",
       body,
       with_line_bytes(legacy, 1, [](auto& x) { x[1] = 'D'; }),
       {a},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"same id, other key",
       body,
       good,
       {impostor},
       SignatureProblem::mismatch,
       "signature does not match"},
      {"trusted comment edited",
       body,
       with_line(good, 2, "trusted comment: timestamp:1790000001 file:index.json"),
       {a},
       SignatureProblem::mismatch,
       "trusted comment signature does not match"},
      {"global signature of another file",
       body,
       with_line(good, 3, split(fixture("other.json.minisig"))[3]),
       {a},
       SignatureProblem::mismatch,
       "trusted comment signature does not match"},
  };
  for (const auto& c : cases) {
    const SignatureCheck check = verify_signature(c.body, c.signature, c.keys, rules_at(kNow));
    EXPECT_FALSE(check.ok) << c.name;
    EXPECT_EQ(c.problem, check.problem) << c.name << ": " << check.error;
    EXPECT_NE(std::string::npos, check.error.find(c.error)) << c.name << ": " << check.error;
    EXPECT_TRUE(check.trusted_comment.empty()) << c.name << ": an unproven comment is not given";
  }
  // Two keys with one id: the one that verifies wins.
  const SignatureCheck both = verify_signature(body, good, {impostor, a}, rules_at(kNow));
  EXPECT_TRUE(both.ok) << both.error;
  EXPECT_EQ(1u, both.key_index);
}

TEST(MinisignSignature, AHashStreamedWithTheTransferStandsForTheBody) {
  const std::string body = fixture("index.json");
  const std::vector<MinisignKey> keys = {fixture_key("a.pub")};
  const std::string hashed = fixture("index.json.minisig");
  const std::string legacy = fixture("legacy.minisig");
  const Blake2b512 right = blake2b_512(body);
  const Blake2b512 wrong = blake2b_512(body + " ");

  EXPECT_TRUE(verify_signature(body, hashed, keys, rules_at(kNow), &right).ok);
  // The "ED" form checks the hash it is given, not the bytes.
  EXPECT_TRUE(verify_signature("", hashed, keys, rules_at(kNow), &right).ok);
  EXPECT_EQ(SignatureProblem::mismatch,
            verify_signature(body, hashed, keys, rules_at(kNow), &wrong).problem);
  // The legacy form signs the bytes themselves, so a given hash changes nothing.
  EXPECT_TRUE(verify_signature(body, legacy, keys, rules_at(kNow), &wrong).ok);
  EXPECT_EQ(SignatureProblem::mismatch,
            verify_signature(body + " ", legacy, keys, rules_at(kNow), &right).problem);
}

TEST(MinisignSignature, SigningTimeRules) {
  const std::string body = fixture("index.json");
  const std::vector<MinisignKey> keys = {fixture_key("a.pub")};
  const std::string good = fixture("index.json.minisig");

  SignatureCheck check =
      verify_signature(body, fixture("no_timestamp.minisig"), keys, rules_at(kNow));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(SignatureProblem::no_timestamp, check.problem);
  EXPECT_EQ("the trusted comment has no timestamp", check.error);

  check = verify_signature(body, fixture("no_timestamp.minisig"), keys, rules_at(kNow, false));
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_FALSE(check.has_timestamp);
  EXPECT_EQ("file:index.json", check.trusted_comment);

  check = verify_signature(body, fixture("future.minisig"), keys, rules_at(kNow, false));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(SignatureProblem::future_timestamp, check.problem);
  EXPECT_EQ("signed in the future (2100-01-01T00:00:00Z)", check.error);
  EXPECT_EQ(4102444800, check.timestamp);

  // Up to a day of clock skew is allowed, not a second more.
  check = verify_signature(body, good, keys, rules_at(kSignedAt - kSignatureClockSkew));
  EXPECT_TRUE(check.ok) << check.error;
  check = verify_signature(body, good, keys, rules_at(kSignedAt - kSignatureClockSkew - 1));
  EXPECT_EQ(SignatureProblem::future_timestamp, check.problem);

  // Without a given time, the local clock decides; the fixtures were signed in the past.
  check = verify_signature(body, good, keys);
  EXPECT_TRUE(check.ok) << check.error;
  check = verify_signature(body, fixture("future.minisig"), keys);
  EXPECT_EQ(SignatureProblem::future_timestamp, check.problem);
}

TEST(MinisignSignature, TimestampWordOfTheTrustedComment) {
  const struct {
    const char* comment;
    bool ok;
    int64_t timestamp;
    const char* error;
  } cases[] = {
      {"timestamp:1790000000", true, 1790000000, ""},
      {"file:index.json timestamp:17 release", true, 17, ""},
      {"timestamp:1700000000\tfile:index.json\thashed", true, 1700000000, ""},
      {"timestamp:999999999999999999", true, 999999999999999999, ""},
      {"", false, 0, "no timestamp"},
      {"file:index.json", false, 0, "no timestamp"},
      {"mytimestamp:5", false, 0, "no timestamp"},
      {"time stamp:5", false, 0, "no timestamp"},
      {"timestamp:", false, 0, "malformed timestamp"},
      {"timestamp:12a", false, 0, "malformed timestamp"},
      {"timestamp:-5", false, 0, "malformed timestamp"},
      {"timestamp:+5", false, 0, "malformed timestamp"},
      {"timestamp:9999999999999999999", false, 0, "malformed timestamp"},
      {"timestamp:1 timestamp:2", false, 0, "more than one timestamp"},
  };
  for (const auto& c : cases) {
    int64_t timestamp = -1;
    std::string error;
    EXPECT_EQ(c.ok, trusted_comment_timestamp(c.comment, timestamp, error)) << c.comment;
    if (c.ok) {
      EXPECT_EQ(c.timestamp, timestamp) << c.comment;
    } else {
      EXPECT_EQ(-1, timestamp) << c.comment;
      EXPECT_NE(std::string::npos, error.find(c.error)) << c.comment << ": " << error;
    }
  }
}

TEST(TrustKeys, KeysAndKeyFilesInOneList) {
  ScopedTempDir dir;
  const fs::path a_file = kMinisignFixtures / "a.pub";
  const std::string b_line = split(fixture("b.pub"))[1];
  const MinisignKey a = fixture_key("a.pub");
  const MinisignKey b = fixture_key("b.pub");

  MinisignKey key;
  std::string error;
  ASSERT_TRUE(parse_trust_key(a_file.string(), key, error)) << error;
  EXPECT_EQ(a.public_key, key.public_key);
  ASSERT_TRUE(parse_trust_key(b_line, key, error)) << error;
  EXPECT_EQ(b.public_key, key.public_key);

  // A file holding only the base64 line, as "minisign -P" takes it, is a key file too.
  write_test_file(dir.path() / "line.pub", b_line + "\n");
  ASSERT_TRUE(parse_trust_key((dir.path() / "line.pub").string(), key, error)) << error;
  EXPECT_EQ(b.public_key, key.public_key);

  std::vector<MinisignKey> keys = {b};
  ASSERT_TRUE(parse_trust_key_list(":" + a_file.string() + "::" + b_line + ":", keys, error))
      << error;
  ASSERT_EQ(3u, keys.size());
  EXPECT_EQ(a.key_id, keys[1].key_id);
  EXPECT_EQ(b.key_id, keys[2].key_id);
  ASSERT_TRUE(parse_trust_key_list("", keys, error));
  EXPECT_EQ(3u, keys.size());
}

TEST(TrustKeys, MalformedValuesNameTheValue) {
  ScopedTempDir dir;
  write_test_file(dir.path() / "bad.pub", "untrusted comment: x\nRWQnot-a-key\n");
  write_test_file(dir.path() / "huge.pub", std::string(5000, 'A'));
  write_test_file(dir.path() / "crlf.pub", replace_all(fixture("a.pub"), "\n", "\r\n"));
  fs::create_directory(dir.path() / "dir.pub");
  const std::string fifo = (dir.path() / "fifo.pub").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string b_line = split(fixture("b.pub"))[1];
  const std::string d = dir.path().string();
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"", "empty trust key"},
      {"RWQtruncated", "malformed trust key \"RWQtruncated\": the key line holds 9 bytes, not 42"},
      {"RWQ*junk", "malformed trust key \"RWQ*junk\": the key line is not base64"},
      {b_line.substr(0, b_line.size() - 4), "holds 39 bytes, not 42"},
      {d + "/missing.pub", "(and no such key file)"},
      {d + "/bad.pub", "malformed key file " + d + "/bad.pub: the key line is not base64"},
      {d + "/crlf.pub", "CRLF"},
      {d + "/huge.pub", "cannot read key file"},
      {d + "/dir.pub", "cannot read key file"},
      {fifo, "cannot read key file"},
      {"RWQ\x1b[2J", "malformed trust key \"RWQ?[2J\""},
  };
  for (const auto& c : cases) {
    MinisignKey key;
    std::string error;
    EXPECT_FALSE(parse_trust_key(c.value, key, error)) << c.value;
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.value << ": " << error;
  }

  std::vector<MinisignKey> keys = {fixture_key("a.pub")};
  std::string error;
  EXPECT_FALSE(parse_trust_key_list(b_line + ":" + d + "/bad.pub", keys, error));
  EXPECT_NE(std::string::npos, error.find("bad.pub")) << error;
  EXPECT_EQ(1u, keys.size()) << "a failed list adds no key";
}

TEST(MinisignSignature, FreshSignaturesOfTheRealToolVerify) {
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  ScopedTempDir dir;
  const std::string d = dir.path().string();
  const std::string body = test_bytes(3 << 20, 21);
  write_test_file(dir.path() / "body", body);
  const std::string keygen = "minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null";
  ASSERT_EQ(0, std::system(keygen.c_str()));
  const std::vector<MinisignKey> keys = {fixture_key("b.pub"),
                                         fixture_key((dir.path() / "k.pub").string())};
  for (const char* form : {"", "-l"}) {
    const std::string sign = "minisign -S " + std::string(form) + " -s " + d + "/k.key -m " + d +
                             "/body -t 'timestamp:1790000000' >/dev/null";
    ASSERT_EQ(0, std::system(sign.c_str())) << form;
    const std::string signature = read_test_file(dir.path() / "body.minisig");
    const SignatureCheck check = verify_signature(body, signature, keys, rules_at(kNow));
    EXPECT_TRUE(check.ok) << form << ": " << check.error;
    EXPECT_EQ(1u, check.key_index) << form;
    std::string changed = body;
    changed[body.size() / 2] ^= 0x80;
    EXPECT_EQ(SignatureProblem::mismatch,
              verify_signature(changed, signature, keys, rules_at(kNow)).problem)
        << form;
  }
}
