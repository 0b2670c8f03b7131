#include "catalog/index_trust.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "base/sha256.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "catalog/index_parser.h"

namespace {

constexpr size_t kHashPiece = size_t{256} << 10;
constexpr const char kInvalid[] = "index signature is not valid: ";

// The BLAKE2b-512 of the file `fd` from its start, read in pieces.
bool hash_file(int fd, Blake2b512& hash) {
  // Reading moves the offset that later steps share, so each pass over the file rewinds first; a
  // descriptor that cannot seek, such as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::unique_ptr<char[]> buffer(new char[kHashPiece]);
  Blake2bStream stream;
  blake2b_start(stream);
  while (true) {
    const ssize_t n = ::read(fd, buffer.get(), kHashPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    blake2b_update(stream, std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  hash = blake2b_finish(stream);
  return true;
}

// The whole file `fd`, for the legacy form, which signs the bytes themselves.
bool read_whole(int fd, std::string& body) {
  struct stat st {};
  // The size is checked before the resize below, so the body never takes more than
  // kIndexSizeLimit, 32 MiB.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kIndexSizeLimit) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  body.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::read(fd, &body[done], body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before st_size bytes means the file shrank since fstat; the short body is
    // refused, not verified.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Checks the signature over the bytes of `fd`; the signing time on success.
bool check_signature(int fd, const std::string& signature, const Blake2b512* streamed_hash,
                     const std::vector<MinisignKey>& keys, int64_t now, int64_t& signed_at,
                     std::string& error) {
  // A malformed file is refused before a byte of the index is read.
  MinisignSignature parsed;
  if (!parse_signature(signature, parsed, error)) {
    error = kInvalid + printable_text(error);
    return false;
  }
  SignatureRules rules;
  rules.now = now;
  SignatureCheck check;
  if (parsed.hashed) {
    Blake2b512 hash{};
    // A streamed hash saves a second read of the file. It must be of the same bytes that `fd`
    // holds, since the parser reads `fd` afterwards.
    if (streamed_hash != nullptr) {
      hash = *streamed_hash;
    } else if (!hash_file(fd, hash)) {
      error = "cannot read the index";
      return false;
    }
    check = verify_signature(std::string_view(), signature, keys, rules, &hash);
  } else {
    // The legacy form signs the bytes themselves.
    std::string body;
    if (!read_whole(fd, body)) {
      error = "index is too large";
      return false;
    }
    check = verify_signature(body, signature, keys, rules);
  }
  if (!check.ok) {
    error = kInvalid + printable_text(check.error);
    return false;
  }
  signed_at = check.timestamp;
  return true;
}

// The signed index is the one source of each entry's digest.
void take_signed_digests(ImageIndex& index) {
  // An entry without a usable digest stays in the index, with from_signed_index true, sha256_given
  // false and sha256 empty.
  for (IndexEntry& entry : index.images) {
    entry.from_signed_index = true;
    entry.sha256_given = is_usable_digest(entry.sha256);
    if (!entry.sha256_given) entry.sha256.clear();
  }
}

}  // namespace

TrustedIndex read_index(int fd, const std::string& signature, const Blake2b512* streamed_hash,
                        const std::vector<MinisignKey>& keys, int64_t now) {
  TrustedIndex result;
  if (now == 0) now = static_cast<int64_t>(std::time(nullptr));
  if (!keys.empty() &&
      !check_signature(fd, signature, streamed_hash, keys, now, result.signed_at, result.error)) {
    result.signature_refused = true;
    return result;
  }
  if (!parse_index_file(fd, result.index, result.error)) return result;
  if (!keys.empty()) {
    result.is_signed = true;
    take_signed_digests(result.index);
    const std::string& expires = result.index.expires;
    int64_t expires_at = 0;
    // Present but no time, a number or null among them, it would otherwise mean "never".
    if (result.index.has_expires && !parse_utc_time(expires, expires_at)) {
      result.error = "index expiry is not a UTC time: " +
                     (expires.empty() ? std::string("\"\"") : printable_text(expires));
      return result;
    }
    if (result.index.has_expires && now >= expires_at) result.expired_on = printable_text(expires);
  }
  result.ok = true;
  return result;
}

bool is_rollback(int64_t signed_at, const std::string& seen_signature,
                 const std::vector<MinisignKey>& keys) {
  int64_t seen = 0;
  // Strictly older only, so fetching the same index again, 500 against 500, is no rollback. A seen
  // signature that does not authenticate gives nothing to compare with, and the answer is false.
  return authentic_signing_time(seen_signature, keys, seen) && signed_at < seen;
}

std::string expired_index_message(const std::string& expired_on) {
  return "the image index expired on " + expired_on;
}
