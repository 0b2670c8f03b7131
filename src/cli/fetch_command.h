#pragma once

#include <cstdint>
#include <string>

#include "base/index_entry.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"

struct Session;

// The console progress display of one download, between two reports.
struct ProgressDisplay {
  bool tty = false;  // standard error is a terminal: one line rewritten in place
  FetchPhase last_phase = FetchPhase::idle;
  int64_t last_decile = -1;
  bool printed = false;
};

// The text one report of `phase`, `downloaded` and `total` writes on standard error; empty when
// the phase is not shown or, in line mode, nothing new is to be said.
std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total);

// Runs the download of `entry` on a worker thread and draws its progress on standard error
// until the worker has ended.
FetchResult fetch_with_progress(const Session& session, const IndexEntry& entry);

// Remembers `id` as the last chosen image (never "custom") and prints its "id=" line. Returns the
// exit code: ok, or error when the line could not be written.
int announce_choice(const Session& session, const std::string& id);

// True when the "custom" image is installed and was downloaded from exactly `url`.
bool custom_image_matches(const Session& session, const std::string& url);
