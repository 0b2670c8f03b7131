#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/index_entry.h"

bool prepare_state_dir(const std::filesystem::path& state_dir, std::string& error);
bool migrate_legacy_layout(const std::filesystem::path& state_dir, std::string& error);

// Gives the "legacy" image the id under which `entries` publish its checksum.
// Returns that id, or empty when nothing was done.
std::string adopt_legacy_image(const std::filesystem::path& state_dir,
                               const std::vector<IndexEntry>& entries);
