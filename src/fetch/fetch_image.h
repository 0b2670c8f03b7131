#pragma once

#include <filesystem>

#include "base/index_entry.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "net/http.h"

// Makes sure the image of `entry` is installed, verified, in `state_dir`. Blocking; reports
// through `progress` and honours its `cancel` flag. Never prints.
FetchResult fetch_image(const std::filesystem::path& state_dir, const IndexEntry& entry,
                        FetchProgress& progress, const HttpOptions& http);
