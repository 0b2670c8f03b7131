/*
 * Orders a download's URLs, mirror before origin, then judges and words what the mirror did; both
 * messages pass the mirror's URL through without_credentials.
 */
#include "fetch/mirror_fallback.h"

#include <utility>

std::vector<std::string> download_urls(const std::vector<MirrorRule>& rules,
                                       const std::string& origin) {
  std::string mirror = mirror_url(rules, origin);
  if (mirror.empty()) return {origin};
  return {std::move(mirror), origin};
}

bool mirror_unavailable(const HttpResult& r) {
  // Ruled out before the status is read, since status 0 alone would pass an aborted transfer for
  // an unreachable mirror; a 500 is an answer, so it returns false.
  if (r.succeeded || r.aborted || r.range_error) return false;
  return r.http_status == 404 || r.http_status == 0;
}

std::string fallback_notice(const std::string& mirror_url, const HttpResult& r) {
  const std::string why =
      r.http_status == 404 ? "answered 404" : "cannot be reached (" + r.message + ")";
  return "mirror " + without_credentials(mirror_url) + " " + why + "; falling back to the origin";
}

FetchResult with_mirror_outcome(const MirrorOutcome& mirror, FetchResult result) {
  result.notice = mirror.notice;
  const bool mirror_at_fault =
      result.code == FetchCode::checksum_mismatch || result.code == FetchCode::network_error;
  if (mirror_at_fault && !mirror.served_by.empty())
    result.message += " from mirror " + without_credentials(mirror.served_by);
  return result;
}
