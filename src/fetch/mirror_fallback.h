#pragma once

#include <string>
#include <vector>

#include "base/mirror_rule.h"
#include "fetch/fetch_result.h"
#include "net/http.h"

// What a mirror did for one download.
struct MirrorOutcome {
  std::string served_by;  // the mirror URL the image bytes came from; empty for the origin
  std::string notice;     // why the mirror was passed by for the origin; empty when it was not
};

// The URLs to download `origin` from, in order: its mirror first when a rule matches.
std::vector<std::string> download_urls(const std::vector<MirrorRule>& rules,
                                       const std::string& origin);

// True when a mirror's failed transfer is worth one more from the origin: 404, or no answer.
bool mirror_unavailable(const HttpResult& r);

// The one-line notice for passing by `mirror_url` after the transfer `r`.
std::string fallback_notice(const std::string& mirror_url, const HttpResult& r);

// `result` with what the mirror did: its notice, and on a mismatch or a failed transfer the mirror
// that served the bytes.
FetchResult with_mirror_outcome(const MirrorOutcome& mirror, FetchResult result);
