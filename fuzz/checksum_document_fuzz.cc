/*
 * Checks the checksum document helpers on arbitrary bytes against small models written here. The
 * first word found by first_token is the thread: it must start the trimmed text, decide usability,
 * and reappear in lower case as the document's digest.
 */
#include <cctype>

#include "base/sha256.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string expected_first_token(const std::string& s) {
  // For text of blanks alone, begin stops at s.size(), where substr is still valid and gives an
  // empty word.
  size_t begin = 0;
  while (begin < s.size() && is_blank(s[begin])) ++begin;
  size_t end = begin;
  while (end < s.size() && !is_blank(s[end])) ++end;
  return s.substr(begin, end - begin);
}

bool expected_usable(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A published checksum document is usable when its first word is a digest, in either case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string document = fuzz_input(data, size);
  const std::string token = first_token(document);
  fuzz_check(token == expected_first_token(document), "first_token is the first word");
  const std::string trimmed = trim(document);
  fuzz_check(trimmed.compare(0, token.size(), token) == 0,
             "the first word starts the trimmed text");
  fuzz_check(trimmed.empty() || (!is_blank(trimmed.front()) && !is_blank(trimmed.back())),
             "trim leaves no blank at either end");
  fuzz_check(is_usable_digest(token) == expected_usable(token),
             "usable means 64 lowercase hex digits");
  std::string lowered = token;
  // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
  // above 127 may have as char.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string digest = checksum_document_digest(document);
  // 64 upper-case hex digits are not usable as a token but do give a digest here.
  fuzz_check(digest == (expected_usable(lowered) ? lowered : std::string()),
             "the document's digest is its first word in lower case, when that is a digest");
  return 0;
}
