#pragma once

#include <string>
#include <vector>

#include "base/mirror_rule.h"
#include "fetch/download_plan.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "fetch/trailing_hash.h"
#include "net/http.h"

// What a mirror did for one download.
struct MirrorOutcome {
  std::string served_by;  // the mirror URL the image bytes came from; empty for the origin
  std::string notice;     // why the mirror was passed by for the origin; empty when it was not
};

// The URLs to download `origin` from, in order: its mirror first when a rule matches.
std::vector<std::string> download_urls(const std::vector<MirrorRule>& rules,
                                       const std::string& origin);

// The one-line notice for passing by `mirror_url` after the transfer `r`.
std::string fallback_notice(const std::string& mirror_url, const HttpResult& r);

// `result` with what the mirror did: its notice, and on a mismatch or a failed transfer the mirror
// that served the bytes.
FetchResult with_mirror_outcome(const MirrorOutcome& mirror, FetchResult result);

// What the download brought.
struct ImageDownload {
  bool verified = false;  // the partial file's digest is known to be the expected one
  uint64_t fetched = 0;   // image bytes transferred
  MirrorOutcome mirror;
};

// Brings the partial file of `plan` to the whole image: the strategies that can serve the plan
// are tried in order (delta, segments, whole), each over the mirror and then the origin, the
// next going on from what the last left when one gives way. `hash` trails the bytes of the
// strategies that do not verify on their own. False with `failure`.
bool download_image(DownloadPlan& plan, FetchProgress& progress, const HttpOptions& http,
                    TrailingHash& hash, ImageDownload& download, FetchResult& failure);
