/*
 * Tries each input in three roles: as a signature file, as a signature over a fixed body and as a
 * public key. The two readers are checked by encoding the decoded fields again, which must
 * reproduce the input, so an accepted text has a single spelling apart from its final newline.
 * Verification is checked for agreement between its verdict, its reason and the separately parsed
 * signature.
 */
#include <sodium.h>

#include <string>
#include <vector>

#include "base/minisign.h"
#include "fuzz_support.h"

namespace {

// The key and the body that the seeds "signed.minisig" and "legacy.minisig" sign, so that
// mutations of them reach the comment and timestamp checks.
const char kSeedKey[] = "RWRkrpv8HB0/+KQoanQcsd2mVDJTBOa0qDuXzcLY3/hz/Cl60zPDNksg";
const char kSeedBody[] = "fuzz body\n";
// A fixed clock gives an input the same verdict in every run.
constexpr int64_t kNow = 1790003600;

std::string base64(const uint8_t* bytes, size_t size) {
  // The encoded length includes the terminating NUL that sodium_bin2base64 writes: 3 bytes need 5
  // characters, and pop_back leaves the 4 of the text.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Without a newline find returns npos, and substr then yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The file that holds exactly the fields of `sig`, with the given first line.
std::string written_form(const std::string& untrusted_line, const MinisignSignature& sig) {
  // The tag is "ED" for a signature over the body's hash and "Ed" for one over the body itself.
  std::vector<uint8_t> raw = {'E', uint8_t(sig.hashed ? 'D' : 'd')};
  raw.insert(raw.end(), sig.key_id.begin(), sig.key_id.end());
  raw.insert(raw.end(), sig.signature.begin(), sig.signature.end());
  return untrusted_line + "\n" + base64(raw.data(), raw.size()) +
         "\ntrusted comment: " + sig.trusted_comment + "\n" +
         base64(sig.global_signature.data(), sig.global_signature.size()) + "\n";
}

void check_signature_reader(const std::string& text) {
  MinisignSignature sig;
  sig.trusted_comment = "untouched";
  std::string error;
  const bool ok = parse_signature(text, sig, error);
  if (!ok) {
    fuzz_check(sig.trusted_comment == "untouched", "a refused signature leaves the output");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    fuzz_check(error.rfind("malformed signature: ", 0) == 0, "a refusal says it is malformed");
    return;
  }
  fuzz_check(text.size() <= kSignatureFileLimit, "accepted files are within the cap");
  fuzz_check(text.find('\r') == std::string::npos, "accepted files have no CR");
  fuzz_check(text.find('\0') == std::string::npos, "accepted files have no NUL");
  const std::string line = first_line(text);
  fuzz_check(line.rfind("untrusted comment: ", 0) == 0, "the first line is the untrusted comment");
  // The canonical form ends in a newline, which the input may lack; a second trailing newline or
  // another base64 spelling of the same bytes matches neither form.
  const std::string canonical = written_form(line, sig);
  fuzz_check(text == canonical || text + "\n" == canonical,
             "an accepted file is exactly its four decoded lines");
}

void check_verification(const std::string& text, const MinisignKey& seed_key) {
  MinisignSignature sig;
  std::string error;
  // verify_signature parses the text itself; this separate parse supplies the fields to compare
  // its answer with.
  const bool parsed = parse_signature(text, sig, error);
  SignatureRules rules;
  rules.now = kNow;
  const SignatureCheck check = verify_signature(kSeedBody, text, {seed_key}, rules);
  // The equality works both ways: a refused file must be reported as malformed, and a parsed one
  // may fail only for another reason.
  fuzz_check(parsed == (check.problem != SignatureProblem::malformed),
             "only a refused file is malformed");
  fuzz_check(check.ok == (check.problem == SignatureProblem::none), "ok means no problem");
  fuzz_check(check.ok || !check.error.empty(), "every failure has a reason");
  // The seed key is the only one offered, so a different key id must be reported as such and not
  // as a bad signature.
  if (parsed && sig.key_id != seed_key.key_id) {
    fuzz_check(check.problem == SignatureProblem::untrusted_key, "another key id is untrusted");
  }
  if (!check.ok) return;
  fuzz_check(check.trusted_comment == sig.trusted_comment, "the comment is the signed one");
  fuzz_check(check.has_timestamp && check.timestamp <= kNow + kSignatureClockSkew,
             "an accepted signature has a timestamp not in the future");
  fuzz_check(
      sig.trusted_comment.find("timestamp:" + std::to_string(check.timestamp)) != std::string::npos,
      "the timestamp is written in the comment");
}

void check_key_reader(const std::string& text) {
  MinisignKey key;
  std::string error;
  if (!parse_public_key(text, key, error)) {
    fuzz_check(!error.empty(), "a refused key has a reason");
    return;
  }
  fuzz_check(text.size() <= kSignatureFileLimit, "accepted keys are within the cap");
  std::vector<uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
  const std::string line = base64(raw.data(), raw.size());
  const size_t nl = text.find('\n');
  // "KEY" and "KEY\n" are one line. In "note\nKEY" the first line is kept as it stands, and the
  // rest must be the encoded key.
  const bool one_line = nl == std::string::npos || nl + 1 == text.size();
  const std::string canonical = one_line ? line : first_line(text) + "\n" + line;
  fuzz_check(text == canonical || text == canonical + "\n",
             "an accepted key is exactly its decoded line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsed on the first run and kept for the later ones; a seed key that does not parse aborts at
  // once.
  static const MinisignKey seed_key = [] {
    MinisignKey key;
    std::string error;
    fuzz_check(parse_public_key(kSeedKey, key, error), "the seed key parses");
    return key;
  }();
  const std::string text = fuzz_input(data, size);
  check_signature_reader(text);
  check_verification(text, seed_key);
  check_key_reader(text);
  return 0;
}
