#pragma once

#include <filesystem>

#include "base/index_entry.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "net/http.h"

enum class FetchMode {
  install,  // nothing to do when the installed checksum is the expected one
  repair,   // download the bytes of the installed checksum again and install them over the
            // damaged ones, keeping the saved state and "meta.json"; refused while another
            // launcher holds the directory
};

// Makes sure the image of `entry` is installed, verified, in `state_dir`. Blocking; reports
// through `progress` and honours its `cancel` flag. Never prints. A download that fails before
// keeping a byte, other than on a full disk, leaves no resume record, nor the image directory
// when it made it.
FetchResult fetch_image(const std::filesystem::path& state_dir, const IndexEntry& entry,
                        FetchProgress& progress, const HttpOptions& http,
                        FetchMode mode = FetchMode::install);
