#pragma once

#include <string>

#include "base/index_entry.h"
#include "store/image_dir.h"

enum class InstallMode {
  replace,  // a new image: the saved state of the one it replaces goes, "meta.json" is rewritten
  repair,   // the same bytes again: the saved state and an existing "meta.json" stay
};

// Commits the verified "base.qcow2.part" in `dir` as "base.qcow2", in this order: flush the
// partial file, delete the old checksum file, delete the saved state of a replaced image
// (`saved_state_reset` tells whether there was any), write "meta.json" for the new bytes, rename
// the partial file into place, flush the directory, and write the checksum file (holding
// `expected`) last, as the record that the install is complete. On failure returns false with
// `error`; the partial file and its record stay when the rename has not happened.
bool install_verified_image(const ImageDir& dir, const IndexEntry& entry,
                            const std::string& expected, bool& saved_state_reset,
                            std::string& error, InstallMode mode = InstallMode::replace);
