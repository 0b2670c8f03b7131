#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/index_entry.h"

// Creates the state directory and takes over an old layout once. `warnings` gets one line for
// each old file it passed by (one that is not a regular file is never opened).
bool prepare_state_dir(const std::filesystem::path& state_dir, std::string& error,
                       std::vector<std::string>& warnings);
bool prepare_state_dir(const std::filesystem::path& state_dir, std::string& error);
bool migrate_legacy_layout(const std::filesystem::path& state_dir, std::string& error,
                           std::vector<std::string>& warnings);

// Gives the "legacy" image the id under which `entries` publish its checksum.
// Returns that id, or empty when nothing was done.
std::string adopt_legacy_image(const std::filesystem::path& state_dir,
                               const std::vector<IndexEntry>& entries);
