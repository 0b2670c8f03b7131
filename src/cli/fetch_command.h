#pragma once

#include <string>

#include "base/exit_code.h"
#include "base/index_entry.h"
#include "fetch/fetch_image.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"

struct Session;

// Runs the download of `entry` on a worker thread and draws its progress on standard error
// until the worker has ended. An interrupt cancels it (see interrupt.h).
FetchResult fetch_with_progress(const Session& session, const IndexEntry& entry,
                                FetchMode mode = FetchMode::install);

// Remembers `id` as the last chosen image (never "custom") and prints its "id=" line. Returns the
// exit code: ok, or error when the line could not be written.
ExitCode announce_choice(const Session& session, const std::string& id);

// True when the "custom" image is installed and was downloaded from exactly `url`.
bool custom_image_matches(const Session& session, const std::string& url);
