#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Blake2b512 = std::array<uint8_t, 64>;

// BLAKE2b-512 (libsodium's crypto_generichash) over bytes given in pieces, so that a transfer
// can hash a body as it arrives and a signature over the hash is checked at once at the end.
struct Blake2bStream {
  alignas(64) unsigned char state[384];  // libsodium's crypto_generichash_state
};

void blake2b_start(Blake2bStream& stream);
void blake2b_update(Blake2bStream& stream, std::string_view bytes);
Blake2b512 blake2b_finish(Blake2bStream& stream);

// The BLAKE2b-512 of `bytes` in one call.
Blake2b512 blake2b_512(std::string_view bytes);
