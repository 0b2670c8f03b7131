#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake2b.h"

// The most a ".minisig" file or a ".pub" key file may hold; minisign writes a few hundred bytes.
inline constexpr size_t kSignatureFileLimit = 4096;

// How far ahead of the local clock a signing time may lie before it is refused.
inline constexpr int64_t kSignatureClockSkew = 24 * 60 * 60;

using MinisignKeyId = std::array<uint8_t, 8>;

// An Ed25519 public key in minisign's form: algorithm "Ed", key id, key.
struct MinisignKey {
  MinisignKeyId key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The four lines of a ".minisig" file, decoded.
struct MinisignSignature {
  bool hashed = false;  // "ED": signs the BLAKE2b-512 of the file; "Ed" (legacy): the file itself
  MinisignKeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;                 // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};  // over `signature` followed by the comment
};

enum class SignatureProblem {
  none,
  no_signature,      // nothing to check (for callers that found no signature file)
  malformed,         // the file does not have minisign's form
  untrusted_key,     // well formed, but by a key that is not trusted
  mismatch,          // by a trusted key, but not over these bytes or this comment
  no_timestamp,      // authentic, but the trusted comment gives no signing time
  future_timestamp,  // authentic, but signed too far ahead of the local clock
};

struct SignatureRules {
  int64_t now = 0;  // the local clock in Unix seconds; 0 reads the clock
  bool require_timestamp = true;
};

// The outcome of verify_signature. `error` reads after "index signature is not valid: ".
struct SignatureCheck {
  bool ok = false;
  SignatureProblem problem = SignatureProblem::none;
  std::string error;
  size_t key_index = 0;  // the trusted key that matched, when the signature is authentic
  std::string key_id;    // the signature's key id as minisign prints it, once parsed
  std::string trusted_comment;
  bool has_timestamp = false;
  int64_t timestamp = 0;  // "timestamp:<unix seconds>" of the trusted comment
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const MinisignKeyId& key_id);

// Reads a public key from its base64 line or from the whole ".pub" text (untrusted comment line
// and base64 line). False with `error` set when it is not an "Ed" key of the right length.
bool parse_public_key(const std::string& text, MinisignKey& key, std::string& error);

// Reads a ".minisig" file strictly: at most kSignatureFileLimit bytes, LF line ends (a CR is
// refused), exactly the four lines. False with `error` starting "malformed signature: ".
bool parse_signature(const std::string& text, MinisignSignature& signature, std::string& error);

// The first "timestamp:<digits>" word of a trusted comment. False when there is none, or it is
// not a number that fits, or there are two; `error` then says which.
bool trusted_comment_timestamp(const std::string& comment, int64_t& timestamp, std::string& error);

// Checks that `signature_text` is a signature of `body` by one of `trusted` (matched by key id)
// with an authentic trusted comment, then applies `rules` to the signing time. `body_hash`, when
// given, must be the BLAKE2b-512 of `body` streamed with its transfer; the "ED" form then costs
// no pass over `body`.
SignatureCheck verify_signature(std::string_view body, const std::string& signature_text,
                                const std::vector<MinisignKey>& trusted,
                                const SignatureRules& rules = {},
                                const Blake2b512* body_hash = nullptr);

// The signing time of a signature whose trusted comment is authentic by one of `trusted`, with
// or without the file it signs: what a publisher has been seen to sign. False when there is none.
bool authentic_signing_time(const std::string& signature_text,
                            const std::vector<MinisignKey>& trusted, int64_t& timestamp);

// One trusted key given as a key or as the path of a key file (read with read_file, capped).
// False with `error` naming the value when it is neither a key nor a readable key file.
bool parse_trust_key(const std::string& value, MinisignKey& key, std::string& error);

// Appends the keys of a colon-separated list of keys or key files, as in
// WRENHOLLOW_EMULATOR_TRUST_KEYS; empty elements are skipped. On failure `keys` is untouched.
bool parse_trust_key_list(const std::string& value, std::vector<MinisignKey>& keys,
                          std::string& error);
