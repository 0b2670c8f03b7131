#pragma once

#include <filesystem>
#include <string>

#include "base/blake2b.h"
#include "base/temporary_file.h"

// The cache of the index. A signed one is the pair "signed-index" names: the body under a name of
// its own, then one rename of "signed-index" (its name and signature) switches to it, so that no
// crash leaves a signature beside bytes it does not sign. An unsigned one is "index.json". While
// no "signed-index" is there, "index.json" with "index.json.minisig" (an earlier build's signed
// cache) is read.

// Keeps a fetched index as the cache: signed (`signature` not empty) as the pair named after
// `body_hash`, the other caches then deleted; unsigned renamed onto "index.json", the signed pair
// then deleted. Bytes the cache holds already are not written again. False when a step failed;
// the cache in place then stands.
bool keep_index_cache(const std::filesystem::path& state_dir, TemporaryFile& body,
                      const std::string& signature, const Blake2b512& body_hash);

// The cached index's bytes, open for reading, and their signature (empty when none is kept).
struct CachedIndexFile {
  int fd = -1;  // -1: there is no cache, or it is not a regular file
  std::string signature;
};

// Opens the cache; the caller closes `fd`.
CachedIndexFile open_index_cache(const std::filesystem::path& state_dir);

// The cached signature, or empty when there is none.
std::string read_cached_signature(const std::filesystem::path& state_dir);
