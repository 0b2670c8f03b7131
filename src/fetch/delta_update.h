#pragma once

#include <cstdint>
#include <string>

#include "base/index_entry.h"
#include "fetch/download_strategy.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "net/http.h"
#include "store/image_dir.h"

// Why a delta update gave way to the whole download.
enum class DeltaFallback : int32_t {
  none = 0,
  control_unavailable = 1,
  control_invalid = 2,
  length_differs = 3,
  seed_unreadable = 4,
  ranges_ignored = 5,
  ranges_malformed = 6,
  digest_differs = 7,
};

// The one line that says why: "no delta update (<reason>): downloading the whole image".
std::string delta_fallback_text(DeltaFallback why);

// "Updating <label>: 93% reused, fetching 71 MB of 1.0 GB", "Resuming ..." or "Repairing ...".
std::string delta_plan_line(DeltaPurpose purpose, const std::string& label, uint64_t reused,
                            uint64_t fetching, uint64_t size);

// The URL of the control file `zsync` names, absolute or relative to the image URL `image_url`.
std::string zsync_control_url(const std::string& zsync, const std::string& image_url);

// True when `entry` names a control file and `state` has something to reuse: an image, or a
// partial file the caller kept for the same digest.
bool delta_applies(const IndexEntry& entry, const ImageDirState& state);

// The image from the blocks of the seeds (the partial file first, then "base.qcow2"; never the
// saved state) and the ranges they lack, fetched from the URL it is handed, with the file hashed
// in order as it fills; served only over HTTP(S) for an entry that names a control file. Any
// doubt (no control file, a server without ranges, another digest) gives way with the reason
// in the progress, and the partial file starts afresh.
extern const DownloadStrategy kDeltaUpdate;
