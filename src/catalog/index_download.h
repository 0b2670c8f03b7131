#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/blake2b.h"
#include "base/index_entry.h"
#include "base/minisign.h"
#include "base/temporary_file.h"
#include "net/http.h"

// One attempt at the index document: fetched, checked and parsed, or why not. Writes only its
// own temporary in the state directory; touches neither a session nor the cache.
struct IndexFetch {
  bool ok = false;
  // The document exactly as received, to become the cache on success.
  TemporaryFile body;
  std::string signature;   // the ".minisig" it was checked against, when keys are trusted
  Blake2b512 body_hash{};  // the body's BLAKE2b-512, when keys are trusted
  // Also kept when the index was refused for its expiry alone, which `expired_on` then holds.
  ImageIndex index;
  bool is_signed = false;
  int64_t signed_at = 0;
  std::string expired_on;
  std::string error;
  bool distrusted = false;  // refused for its signature or expiry, not for its transfer
};

// Fetches the index at `index_url` into a temporary of `state_dir`, hashing it as it arrives.
// With `keys`, also fetches "<index_url>.minisig" from the same origin and uses nothing of the
// index unless it is signed by one of them; a pair that does not verify is fetched once more,
// as a publisher may have replaced it between the two requests. Safe on a worker thread.
IndexFetch fetch_index(const std::string& index_url, const HttpOptions& http,
                       const std::vector<MinisignKey>& keys,
                       const std::filesystem::path& state_dir);
