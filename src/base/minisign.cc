/*
 * Parses minisign public keys and signature files and checks signatures with libsodium. Keys and
 * signatures go through the same stages: size limit, plain-text check, split into lines, base64
 * decoding to an exact length, then copies at fixed offsets into the struct. verify_signature
 * picks trusted keys by key id, checks the signature over the body, then the one over the trusted
 * comment, and only then reads the signing time from that comment. authentic_signing_time takes
 * the same route without a body, and trust keys may come as literal text or from a file. The
 * exported parsers change their output only on success.
 */
#include "base/minisign.h"

#include <sodium.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/blake2b.h"
#include "base/files.h"
#include "base/text.h"

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kTimestampWord = "timestamp:";
// Both forms begin with a 2-byte algorithm and an 8-byte key id; 32 key bytes then make 42, or 64
// signature bytes make 74. The offsets 2 and 10 in the copies below follow from this layout.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// Starts libsodium on first use and keeps the outcome for the life of the process, so a failed
// start is not retried. sodium_init gives 0 for a first start and 1 when it was already started;
// both count as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Decodes one line of standard, padded base64 into exactly `want` bytes.
bool decode_base64_line(std::string_view line, size_t want, std::vector<uint8_t>& out,
                        const char* what, std::string& error) {
  if (line.empty()) {
    error = std::string("the ") + what + " line is empty";
    return false;
  }
  // libsodium 1.0.18 reads every byte from 0x80 up as "/", so the alphabet is checked first.
  if (line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string_view::npos) {
    error = std::string("the ") + what + " line is not base64";
    return false;
  }
  // Room is derived from the text length: a 42-byte key is 56 characters, so the buffer gets 56 /
  // 4 * 3 + 3 = 45 bytes. The extra 3 cover the remainder that the division drops when the length
  // is not a multiple of four.
  out.assign(line.size() / 4 * 3 + 3, 0);
  size_t got = 0;
  // With no end pointer passed, libsodium reports failure unless it consumed the whole line, so
  // nothing may follow the padding.
  if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &got, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    error = std::string("the ") + what + " line is not base64";
    return false;
  }
  // Callers index and copy from the result without checking its size again, so the exact length
  // must be settled here. A 74-byte signature line given as a key, for example, stops at this
  // point.
  if (got != want) {
    error = std::string("the ") + what + " line holds " + std::to_string(got) + " bytes, not " +
            std::to_string(want);
    return false;
  }
  out.resize(got);
  return true;
}

// Splits `text` at LF; a final LF ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. The result has at least one
  // element, even for empty text, so callers may use back(). "a\nb\n" gives two lines, while
  // "a\n\n" gives "a" and an empty line, which then counts against the callers' line limits.
  std::vector<std::string_view> lines;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Why `text` is not plain LF-separated text, or empty when it is.
std::string plain_text_problem(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return "it has CR line ends (CRLF)";
  // Tabs pass, and so do bytes from 0x80 up, so a comment may hold UTF-8 text. NUL lies below 0x20
  // and is refused.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f) return "it holds binary data";
  }
  return "";
}

bool parse_key_line(std::string_view line, MinisignKey& key, std::string& error) {
  std::vector<uint8_t> raw;
  if (!decode_base64_line(line, kKeyBytes, raw, "key", error)) return false;
  if (raw[0] != 'E' || raw[1] != 'd') {
    error = "the key is not an Ed25519 key (algorithm \"Ed\")";
    return false;
  }
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key; the length check in decode_base64_line
  // keeps both copies in bounds.
  std::memcpy(key.key_id.data(), raw.data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), raw.data() + 10, key.public_key.size());
  return true;
}

// Checks the main signature only; the trusted comment is covered separately by signs_comment.
// `digest` is read only for the hashed form, so for the legacy form it may be left zeroed, and
// `body` is then read in full.
bool signs_body(const MinisignSignature& sig, const MinisignKey& key, std::string_view body,
                const Blake2b512& digest) {
  if (sig.hashed) {
    return crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                       key.public_key.data()) == 0;
  }
  return crypto_sign_verify_detached(sig.signature.data(),
                                     reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), key.public_key.data()) == 0;
}

// The global signature covers the 64 raw signature bytes followed directly by the comment text,
// without its "trusted comment: " prefix. This ties the comment to one particular signature, so a
// comment moved over from another signature fails here.
bool signs_comment(const MinisignSignature& sig, const MinisignKey& key) {
  // Built with an explicit length because raw signature bytes may include NUL.
  std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  signed_text += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size(), key.public_key.data()) == 0;
}

std::string utc_text(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  char text[32] = {};
  // Falls back to the bare number when the year does not fit struct tm. The largest accepted
  // timestamp, eighteen nines, lies about 31 billion years ahead, beyond an int year, so gmtime_r
  // fails for it.
  if (!gmtime_r(&t, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm)) {
    return std::to_string(seconds);
  }
  return text;
}

// Takes `check` by value and returns it, so whatever was filled in before the failure, such as the
// key id or the timestamp, still reaches the caller.
SignatureCheck failed(SignatureCheck check, SignatureProblem problem, std::string error) {
  check.ok = false;
  check.problem = problem;
  check.error = std::move(error);
  return check;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Counts down from the last byte, testing before the decrement so that the unsigned index ends
  // at 0 without wrapping. Bytes 01 23 45 67 89 AB CD EF print as "EFCDAB8967452301".
  for (size_t i = key_id.size(); i-- > 0;) {
    text += digits[key_id[i] >> 4];
    text += digits[key_id[i] & 15];
  }
  return text;
}

bool parse_public_key(const std::string& text, MinisignKey& key, std::string& error) {
  if (text.empty()) {
    error = "the key is empty";
    return false;
  }
  if (text.size() > kSignatureFileLimit) {
    error = "the key is larger than " + std::to_string(kSignatureFileLimit) + " bytes";
    return false;
  }
  const std::string problem = plain_text_problem(text);
  if (!problem.empty()) {
    error = "the key is not plain text: " + problem;
    return false;
  }
  const std::vector<std::string_view> lines = split_lines(text);
  // A lone line is taken as the key itself; with two, the first must be the comment. A comment
  // line with no key after it gets past this test but fails base64 decoding, because its spaces
  // and colon are outside the alphabet.
  if (lines.size() > 2 || (lines.size() == 2 && !starts_with(lines[0], kUntrustedPrefix))) {
    error = "a key file holds an \"untrusted comment: \" line and the key line, nothing else";
    return false;
  }
  MinisignKey parsed;
  if (!parse_key_line(lines.back(), parsed, error)) return false;
  key = parsed;
  return true;
}

bool parse_signature(const std::string& text, MinisignSignature& signature, std::string& error) {
  const std::string prefix = "malformed signature: ";
  if (text.empty()) {
    error = prefix + "the file is empty";
    return false;
  }
  if (text.size() > kSignatureFileLimit) {
    error = prefix + "the file is larger than " + std::to_string(kSignatureFileLimit) + " bytes";
    return false;
  }
  const std::string problem = plain_text_problem(text);
  if (!problem.empty()) {
    error = prefix + problem;
    return false;
  }
  const std::vector<std::string_view> lines = split_lines(text);
  // Indexed by the number of lines found: a file with two lines lacks the third, so missing[2]
  // names the trusted comment. split_lines returns at least one line, so entry 0 only keeps the
  // numbering aligned.
  static const char* const missing[] = {"", "the signature line is missing",
                                        "the trusted comment line is missing",
                                        "the global signature line is missing"};
  if (lines.size() < 4) {
    error = prefix + missing[lines.size()];
    return false;
  }
  if (lines.size() > 4) {
    error = prefix + "text follows the global signature line";
    return false;
  }
  if (!starts_with(lines[0], kUntrustedPrefix)) {
    error = prefix + "the first line does not start with \"untrusted comment: \"";
    return false;
  }
  if (!starts_with(lines[2], kTrustedPrefix)) {
    error = prefix + "the third line does not start with \"trusted comment: \"";
    return false;
  }
  std::vector<uint8_t> raw;
  std::vector<uint8_t> global;
  std::string reason;
  // The signature is decoded first and the test stops at the first failure, so `reason` describes
  // the earliest bad line. The global signature has no algorithm or key id in front, hence a plain
  // 64 bytes.
  if (!decode_base64_line(lines[1], kSignatureBytes, raw, "signature", reason) ||
      !decode_base64_line(lines[3], 64, global, "global signature", reason)) {
    error = prefix + reason;
    return false;
  }
  MinisignSignature parsed;
  // Only the case of the second letter separates the two forms: "ED" signs the hash, "Ed" the
  // file. `hashed` stays false for the latter.
  if (raw[0] == 'E' && raw[1] == 'D') {
    parsed.hashed = true;
  } else if (raw[0] != 'E' || raw[1] != 'd') {
    error = prefix + "unsupported signature algorithm (not \"Ed\" or \"ED\")";
    return false;
  }
  std::memcpy(parsed.key_id.data(), raw.data() + 2, parsed.key_id.size());
  std::memcpy(parsed.signature.data(), raw.data() + 10, parsed.signature.size());
  std::memcpy(parsed.global_signature.data(), global.data(), global.size());
  // Copied into a string of its own, since the line is only a view into `text`.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  signature = std::move(parsed);
  return true;
}

// Splits the comment at blanks and tabs and looks at each word that starts with "timestamp:". The
// scan goes on after a hit so that a second timestamp is reported as an error instead of being
// ignored.
bool trusted_comment_timestamp(const std::string& comment, int64_t& timestamp, std::string& error) {
  bool found = false;
  int64_t value = 0;
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find_first_of(" \t", start);
    if (end == std::string::npos) end = comment.size();
    const std::string_view word = std::string_view(comment).substr(start, end - start);
    // When the last word ends at the end of the text, `start` becomes size + 1 and the loop stops.
    // Runs of blanks give empty words, which fail the prefix test.
    start = end + 1;
    if (!starts_with(word, kTimestampWord)) continue;
    if (found) {
      error = "the trusted comment has more than one timestamp";
      return false;
    }
    const std::string_view digits = word.substr(kTimestampWord.size());
    // Eighteen digits reach far past any real clock and cannot overflow.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      error = "the trusted comment has a malformed timestamp";
      return false;
    }
    value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    found = true;
  }
  if (!found) {
    error = "the trusted comment has no timestamp";
    return false;
  }
  timestamp = value;
  return true;
}

// The order of checks matters: the time is read from the comment only once signs_comment has
// passed, since until then the comment is unverified text. `ok` is set only at the very end.
SignatureCheck verify_signature(std::string_view body, const std::string& signature_text,
                                const std::vector<MinisignKey>& trusted,
                                const SignatureRules& rules, const Blake2b512* body_hash) {
  SignatureCheck check;
  MinisignSignature sig;
  std::string error;
  if (!parse_signature(signature_text, sig, error)) {
    return failed(check, SignatureProblem::malformed, error);
  }
  check.key_id = key_id_text(sig.key_id);
  if (!sodium_ready()) return failed(check, SignatureProblem::mismatch, "cannot start libsodium");

  Blake2b512 digest{};
  if (sig.hashed) digest = body_hash ? *body_hash : blake2b_512(body);
  bool id_trusted = false;
  bool body_signed = false;
  // A key id is only a label, and several trusted keys may share one, so a failed match moves on
  // to the next key. `id_trusted` separates "no such key" from "key known, signature wrong" in the
  // error given.
  for (size_t i = 0; i < trusted.size() && !body_signed; ++i) {
    if (trusted[i].key_id != sig.key_id) continue;
    id_trusted = true;
    if (signs_body(sig, trusted[i], body, digest)) {
      body_signed = true;
      check.key_index = i;
    }
  }
  if (!id_trusted) {
    return failed(check, SignatureProblem::untrusted_key,
                  "signed by an untrusted key (key id " + check.key_id + ")");
  }
  if (!body_signed) return failed(check, SignatureProblem::mismatch, "signature does not match");
  // `key_index` is meaningful here because the body check has passed; the comment must verify
  // under that same key.
  if (!signs_comment(sig, trusted[check.key_index])) {
    return failed(check, SignatureProblem::mismatch, "trusted comment signature does not match");
  }

  check.trusted_comment = sig.trusted_comment;
  int64_t timestamp = 0;
  if (trusted_comment_timestamp(sig.trusted_comment, timestamp, error)) {
    check.has_timestamp = true;
    check.timestamp = timestamp;
    const int64_t now = rules.now != 0 ? rules.now : static_cast<int64_t>(std::time(nullptr));
    // A time exactly 24 hours ahead still passes; one second more is refused. The sum stays in
    // range for any real clock.
    if (timestamp > now + kSignatureClockSkew) {
      return failed(check, SignatureProblem::future_timestamp,
                    "signed in the future (" + utc_text(timestamp) + ")");
    }
  } else if (rules.require_timestamp) {
    // `error` holds the reason left by trusted_comment_timestamp: absent, malformed or given
    // twice. When the rules do not require a timestamp, these cases pass with `has_timestamp`
    // false.
    return failed(check, SignatureProblem::no_timestamp, error);
  }
  check.ok = true;
  return check;
}

bool parse_trust_key(const std::string& value, MinisignKey& key, std::string& error) {
  if (value.empty()) {
    error = "empty trust key";
    return false;
  }
  std::string reason;
  // The value is tried as a key before it is tried as a path, so text that parses as a key never
  // touches the file system. `reason` is kept for the message in case no such file exists either.
  if (parse_public_key(value, key, reason)) return true;
  std::error_code ec;
  // The error-code form does not throw on a file system error; such an error gives false and is
  // reported as a missing file.
  if (!std::filesystem::exists(value, ec)) {
    error = "malformed trust key \"" + printable_text(value) + "\": " + reason +
            " (and no such key file)";
    return false;
  }
  std::string text;
  FileError why;
  if (!read_file(value, text, kSignatureFileLimit, why)) {
    error = "cannot read key file " + printable_text(value) + ": " + why.reason;
    return false;
  }
  if (!parse_public_key(text, key, reason)) {
    error = "malformed key file " + printable_text(value) + ": " + reason;
    return false;
  }
  return true;
}

bool parse_trust_key_list(const std::string& value, std::vector<MinisignKey>& keys,
                          std::string& error) {
  // Keys are gathered here and appended only after every element has parsed, which is what leaves
  // `keys` untouched on failure.
  std::vector<MinisignKey> parsed;
  size_t start = 0;
  while (start <= value.size()) {
    // Every colon separates, so a key file whose path contains a colon cannot be named in the
    // list.
    size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    const std::string item = value.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    MinisignKey key;
    if (!parse_trust_key(item, key, error)) return false;
    parsed.push_back(key);
  }
  keys.insert(keys.end(), parsed.begin(), parsed.end());
  return true;
}

bool authentic_signing_time(const std::string& signature_text,
                            const std::vector<MinisignKey>& trusted, int64_t& timestamp) {
  MinisignSignature sig;
  std::string error;
  if (!parse_signature(signature_text, sig, error) || !sodium_ready()) return false;
  for (const MinisignKey& key : trusted) {
    // Only the comment's signature is checked, so success says nothing about any file's content.
    // The first key that verifies decides the result: if its comment has no usable timestamp, the
    // answer is false and later keys are not tried.
    if (key.key_id == sig.key_id && signs_comment(sig, key))
      return trusted_comment_timestamp(sig.trusted_comment, timestamp, error);
  }
  return false;
}
