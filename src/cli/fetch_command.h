#pragma once

#include <string>

#include "catalog/index_entry.h"
#include "net/fetch_progress.h"

struct Session;

// Runs the download of `entry` on a worker thread and draws its progress on standard error
// until the worker has ended.
FetchResult fetch_with_progress(const Session& session, const IndexEntry& entry);

// Remembers `id` as the last chosen image (never "custom") and prints its "id=" line.
void announce_choice(const Session& session, const std::string& id);

// True when the "custom" image is installed and was downloaded from exactly `url`.
bool custom_image_matches(const Session& session, const std::string& url);
