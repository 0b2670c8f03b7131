#pragma once

#include <filesystem>
#include <string>

#include "base/index_entry.h"

// Moves the verified "base.qcow2.part" of `entry` into place as "base.qcow2", then writes its
// checksum file (holding `expected`) and its "meta.json". Replacing an installed image first
// deletes its saved state; `saved_state_reset` tells whether there was any. On failure returns
// false with `error`; the partial file and its record stay when the rename has not happened.
bool install_verified_image(const std::filesystem::path& state_dir, const IndexEntry& entry,
                            const std::string& expected, bool& saved_state_reset,
                            std::string& error);
