#pragma once

#include <cstdint>
#include <string>

#include "base/index_entry.h"

// The largest index document fetched or read from the cache; about 100,000 images.
inline constexpr uint64_t kIndexSizeLimit = uint64_t{32} << 20;

// The most memory the entries of one index may take; a larger index is refused whole.
inline constexpr uint64_t kIndexEntriesLimit = uint64_t{48} << 20;

// Replaces `index` on success; on failure leaves it untouched and sets `error`.
bool parse_index(const std::string& text, ImageIndex& index, std::string& error);

// As parse_index, for the document in the open file `fd`, read from its start in pieces: memory
// follows the entries kept, never the document's size.
bool parse_index_file(int fd, ImageIndex& index, std::string& error);
