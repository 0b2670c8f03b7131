#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/blake2b.h"
#include "base/index_entry.h"
#include "base/minisign.h"

// The one place that decides whether index bytes are used, for a fresh download and for the
// cache alike. With no trusted key an index is taken unsigned, as it always was.

// An index read through read_index, and what was proven of it.
struct TrustedIndex {
  bool ok = false;
  std::string error;  // "index signature is not valid: ...", or the parser's message
  ImageIndex index;
  bool is_signed = false;
  int64_t signed_at = 0;           // the signing time of the trusted comment
  std::string expired_on;          // a signed index's "expires" when it has passed, else empty
  bool signature_refused = false;  // the signature did not stand for these bytes
};

// Reads the index in the open file `fd`. With `keys`, `signature` (a ".minisig" text) must sign
// exactly those bytes by one of them before any is parsed; `streamed_hash`, when given, is their
// BLAKE2b-512 taken as they arrived, else the file is hashed in pieces. A signed index's entries
// then take their digest from it alone, and its "expires" is compared with `now`.
TrustedIndex read_index(int fd, const std::string& signature, const Blake2b512* streamed_hash,
                        const std::vector<MinisignKey>& keys, int64_t now = 0);

// True when a fetched index signed at `signed_at` is older than what `seen_signature` (the
// cached ".minisig") proves the publisher signed already.
bool is_rollback(int64_t signed_at, const std::string& seen_signature,
                 const std::vector<MinisignKey>& keys);

// The refusal of a download that only an expired signed index offers.
std::string expired_index_message(const std::string& expired_on);
