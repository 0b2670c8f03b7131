/*
 * Loads a minisign secret key and signs with it. load_secret_key decodes the base64 line into
 * guarded memory, decrypts it when it is encrypted, checks it, and only then copies the key id,
 * the secret and the public half into the SecretKey. sign_with_key uses such a loaded key to
 * produce the text of a signature file. The offsets used throughout follow the fixed layout given
 * by the size constants.
 */
#include "publish/secret_key.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/blake2b.h"

namespace {

// The decoded key file: algorithm, key derivation and checksum names, scrypt's salt and limits,
// then (encrypted or not) key id, secret key and checksum.
constexpr size_t kSaltBytes = 32;
constexpr size_t kHeadBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8;
constexpr size_t kKeyPartBytes = 8 + 64 + 32;
// 54 bytes of head and 104 of key part make 158; load_secret_key accepts no other length.
constexpr size_t kKeyFileBytes = kHeadBytes + kKeyPartBytes;
// Far above what minisign asks of scrypt (1 GiB), and below what would exhaust a machine.
constexpr uint64_t kMaxScryptMemory = uint64_t{4} << 30;

uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  // The lowest byte comes first, so the loop runs from the last one down: 01 02 and six zeros give
  // 0x0201 = 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The base64 line of the key file, the line after its comment.
bool key_line(const std::string& text, std::string& line) {
  const size_t first = text.find('\n');
  // 19 is the length of "untrusted comment: " with its final space; what follows it is free text.
  if (first == std::string::npos || text.compare(0, 19, "untrusted comment: ") != 0) return false;
  const size_t second = text.find('\n', first + 1);
  line =
      text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return !line.empty();
}

// The bytes of the key file, in guarded memory wiped when they go.
struct GuardedBytes {
  // Null when the allocation failed, so users check it before touching the bytes.
  unsigned char* data;
  size_t size;
  explicit GuardedBytes(size_t n) : data(static_cast<unsigned char*>(sodium_malloc(n))), size(n) {}
  ~GuardedBytes() {
    if (data != nullptr) sodium_free(data);
  }
  // A copy would free the same memory twice.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
};

bool decrypt_part(GuardedBytes& raw, const PasswordSource& password_source, std::string& error) {
  // The salt follows three two-byte names, so it starts at 6, the operations limit at 38 and the
  // memory limit at 46.
  const unsigned char* salt = raw.data + 6;
  const uint64_t opslimit = load_le64(raw.data + 6 + kSaltBytes);
  const uint64_t memlimit = load_le64(raw.data + 6 + kSaltBytes + 8);
  // The limit comes from the file, so it is checked before a password is asked for or memory is
  // taken.
  if (memlimit > kMaxScryptMemory) {
    error = "the secret key asks for more memory than a key derivation may take";
    return false;
  }
  std::string password;
  if (!password_source(password, error)) return false;
  GuardedBytes stream(kKeyPartBytes);
  const int derived =
      stream.data == nullptr
          ? -1
          : crypto_pwhash_scryptsalsa208sha256(stream.data, kKeyPartBytes, password.data(),
                                               password.size(), salt, opslimit, size_t(memlimit));
  // Wiped before the result is looked at, so that the failure path clears it too.
  sodium_memzero(&password[0], password.size());
  if (derived != 0) {
    error = "cannot derive the key from the password (not enough memory)";
    return false;
  }
  // The part is stored XORed with a stream derived from the password, and the same XOR restores it
  // in place. A wrong password raises no error here but yields garbage, which checksum_holds
  // detects.
  for (size_t i = 0; i < kKeyPartBytes; ++i) raw.data[kHeadBytes + i] ^= stream.data[i];
  return true;
}

bool checksum_holds(const unsigned char* head, const unsigned char* part) {
  unsigned char check[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof check);
  // The checksum covers the algorithm name, the key id and the secret key, 2 + 8 + 64 bytes, and
  // is stored right after them.
  crypto_generichash_update(&state, head, 2);
  crypto_generichash_update(&state, part, 8 + 64);
  crypto_generichash_final(&state, check, sizeof check);
  return sodium_memcmp(check, part + 8 + 64, sizeof check) == 0;
}

// The public key an Ed25519 secret key ends with is the one its seed makes.
bool halves_agree(const unsigned char* secret) {
  // The first 32 bytes of the secret are the seed. The pair is made again from it, and its public
  // key is compared with the last 32 bytes.
  GuardedBytes derived(64);
  unsigned char public_key[32];
  return derived.data != nullptr &&
         crypto_sign_seed_keypair(public_key, derived.data, secret) == 0 &&
         sodium_memcmp(public_key, secret + 32, 32) == 0;
}

}  // namespace

// Guarded memory exists only once libsodium has started.
SecretKey::SecretKey()
    : secret_(sodium_init() < 0 ? nullptr : static_cast<unsigned char*>(sodium_malloc(64))) {}

SecretKey::~SecretKey() {
  if (secret_ != nullptr) sodium_free(secret_);
}

bool load_secret_key(const std::string& text, const PasswordSource& password, SecretKey& key,
                     std::string& error) {
  // The secret is null when libsodium did not start or guarded memory could not be had.
  if (sodium_init() < 0 || key.secret() == nullptr) {
    error = "cannot start libsodium";
    return false;
  }
  std::string line;
  GuardedBytes raw(kKeyFileBytes);
  size_t got = 0;
  // The whole line must be base64 and decode to exactly kKeyFileBytes; a shorter result would
  // leave part of `raw` unset.
  const bool decoded = key_line(text, line) && raw.data != nullptr &&
                       sodium_base642bin(raw.data, raw.size, line.data(), line.size(), nullptr,
                                         &got, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                       got == kKeyFileBytes;
  // The line holds the key in base64, so it is wiped whether or not it decoded.
  sodium_memzero(&line[0], line.size());
  if (!decoded || std::memcmp(raw.data, "Ed", 2) != 0 || std::memcmp(raw.data + 4, "B2", 2) != 0) {
    error = "not a minisign secret key";
    return false;
  }
  const bool encrypted = std::memcmp(raw.data + 2, "Sc", 2) == 0;
  // "Sc" marks an scrypt-encrypted key and two zero bytes an unencrypted one; other values are
  // refused.
  if (!encrypted && (raw.data[2] != 0 || raw.data[3] != 0)) {
    error = "the secret key uses an unknown key derivation";
    return false;
  }
  if (encrypted && !decrypt_part(raw, password, error)) return false;
  unsigned char* part = raw.data + kHeadBytes;
  // minisign checksums only what it encrypts; an unencrypted key's checksum is left zero.
  if (encrypted && !checksum_holds(raw.data, part)) {
    error = "wrong password for the secret key";
    return false;
  }
  // For an unencrypted key this is the only test of the key bytes, as its checksum is not looked
  // at.
  if (!halves_agree(part + 8)) {
    error = "the secret key is damaged";
    return false;
  }
  // Nothing is copied before the checks have passed, so a failed load leaves `key` without a
  // secret.
  std::memcpy(key.public_key.key_id.data(), part, 8);
  std::memcpy(key.secret(), part + 8, 64);
  // Ed25519's secret key ends with its public key.
  std::memcpy(key.public_key.public_key.data(), part + 8 + 32, 32);
  return true;
}

std::string sign_with_key(const SecretKey& key, std::string_view body,
                          const std::string& trusted_comment) {
  const Blake2b512 hash = blake2b_512(body);
  unsigned char sig_struct[2 + 8 + 64];
  // "ED" marks a signature over the BLAKE2b hash of the body, where "Ed" would mean the body
  // itself.
  std::memcpy(sig_struct, "ED", 2);
  std::memcpy(sig_struct + 2, key.public_key.key_id.data(), 8);
  crypto_sign_detached(sig_struct + 10, nullptr, hash.data(), hash.size(), key.secret());
  // The second signature covers the first one and the trusted comment, binding them together: the
  // comment cannot be changed or moved to another signature. It gets a line of its own in the
  // text, so it must hold no newline.
  std::vector<unsigned char> signed_comment(sig_struct + 10, sig_struct + 10 + 64);
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, signed_comment.data(), signed_comment.size(), key.secret());
  auto base64 = [](const unsigned char* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    // ENCODED_LEN counts the terminating zero, which is cut off here.
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  return "untrusted comment: signature from minisign secret key\n" +
         base64(sig_struct, sizeof sig_struct) + "\ntrusted comment: " + trusted_comment + "\n" +
         base64(global, sizeof global) + "\n";
}
