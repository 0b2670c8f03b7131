#pragma once

#include <cstdint>
#include <string>

#include "base/index_entry.h"
#include "store/image_dir.h"

enum class InstallMode {
  replace,  // a new image: the saved state of the one it replaces goes, "meta.json" is rewritten
  repair,   // the same bytes again: the saved state and an existing "meta.json" stay
};

// What installing a verified partial file did.
struct InstallResult {
  bool committed = false;          // the checksum file of the new image landed
  bool saved_state_reset = false;  // the replaced image had saved state, now deleted
  // Not committed, and the image being replaced is gone all the same: the update cannot keep it.
  bool replaced_image_lost = false;
  int error_code = 0;   // errno of the failed step (ENOSPC tells a full disk), else 0
  std::string error;    // why it is not committed; names the file and the system's reason
  std::string warning;  // committed, but a directory flush failed: it may not survive a power cut
};

// Commits the verified "base.qcow2.part" of `dir`, whose lock the caller holds, as "base.qcow2"
// holding `expected`, in the order of "Install commit order" in ARCHITECTURE.md: a failure before
// the image rename leaves the old image, its checksum file and its saved state as they were, and
// the partial file with its record for the next attempt.
// With `repair` the same bytes are installed again: the saved state and an existing "meta.json"
// stay, since they belong to exactly these bytes. A new "meta.json" records `fetched_bytes`, the
// bytes transferred for this install.
// Records `url` in the "meta.json" of `dir` when its installed image holds `expected`: the same
// bytes, now named by another URL. Takes the directory's lock without waiting; false with
// `error` empty when the image is busy or holds other bytes, with `error` set when the record
// cannot be written.
bool record_image_url(const ImageDir& dir, const IndexEntry& entry, const std::string& expected,
                      std::string& error);

InstallResult install_verified_image(const ImageDir& dir, const IndexEntry& entry,
                                     const std::string& expected,
                                     InstallMode mode = InstallMode::replace,
                                     uint64_t fetched_bytes = 0);
