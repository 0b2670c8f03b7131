/*
 * Hashes through libsodium while keeping its state type inside this file. A stream needs
 * blake2b_start, then updates in the order of the bytes, then one blake2b_finish; blake2b_512 runs
 * that sequence for a single piece.
 */
#include "base/blake2b.h"

#include <sodium.h>

static_assert(sizeof(crypto_generichash_state) <= sizeof(Blake2bStream::state) &&
                  alignof(crypto_generichash_state) <= alignof(Blake2bStream),
              "Blake2bStream holds libsodium's hash state");

namespace {

crypto_generichash_state* state_of(Blake2bStream& stream) {
  return reinterpret_cast<crypto_generichash_state*>(stream.state);
}

}  // namespace

void blake2b_start(Blake2bStream& stream) {
  // sodium_init picks the fastest implementation for this processor; it is idempotent.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // A null key of length 0 selects the unkeyed hash. The output length, 64, enters the hash itself
  // and must equal the digest size given to crypto_generichash_final.
  crypto_generichash_init(state_of(stream), nullptr, 0, crypto_generichash_BYTES_MAX);
}

void blake2b_update(Blake2bStream& stream, std::string_view bytes) {
  crypto_generichash_update(state_of(stream), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

Blake2b512 blake2b_finish(Blake2bStream& stream) {
  Blake2b512 digest{};
  crypto_generichash_final(state_of(stream), digest.data(), digest.size());
  return digest;
}

Blake2b512 blake2b_512(std::string_view bytes) {
  Blake2bStream stream;
  blake2b_start(stream);
  blake2b_update(stream, bytes);
  return blake2b_finish(stream);
}
