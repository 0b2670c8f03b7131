#pragma once

#include <filesystem>
#include <string>

#include "base/temporary_file.h"

// Keeps a fetched index as the cache: its signature (when `signature` is not empty) through
// write_file_atomic, then `body`, unless the cache holds its bytes already, flushed and renamed
// onto "index.json" and the directory flushed. The signature goes first and a failed one keeps the
// old pair; a crash between the two leaves a pair that does not verify, which reads as no cache.
// False when a step failed.
bool keep_index_cache(const std::filesystem::path& state_dir, TemporaryFile& body,
                      const std::string& signature);

// Opens "index.json" for reading when it is a regular file; -1 otherwise.
int open_index_cache(const std::filesystem::path& state_dir);

// The cached signature, or empty when there is none.
std::string read_cached_signature(const std::filesystem::path& state_dir);
