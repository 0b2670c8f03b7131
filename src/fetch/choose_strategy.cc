#include "fetch/choose_strategy.h"

#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "fetch/delta_update.h"
#include "fetch/download_strategy.h"
#include "fetch/retry_policy.h"
#include "fetch/segmented_download.h"
#include "fetch/whole_download.h"
#include "store/free_space.h"
#include "store/partial_file.h"

namespace {

// In the order they are tried: the cheapest transfer first, the one that serves any URL last.
const DownloadStrategy* const kStrategies[] = {&kDeltaUpdate, &kSegmentedDownload, &kWholeDownload};

// Kept for the result, and posted at once for whoever shows the progress.
void add_notice(MirrorOutcome& mirror, FetchProgress& progress, const std::string& notice) {
  if (notice.empty()) return;
  mirror.notice = mirror.notice.empty() ? notice : mirror.notice + "; " + notice;
  const int32_t posted = progress.notices_posted.load();
  if (posted >= FetchProgress::kNoticePlaces) return;
  progress.notices[posted] = notice;
  progress.notices_posted.store(posted + 1);
}

// A failed run that only says this source lacks the image: the next source may have it.
bool unavailable(const StrategyResult& r) {
  const FetchCode code = r.failure.code;
  return r.outcome == StrategyOutcome::failed &&
         (code == FetchCode::done || code == FetchCode::network_error) &&
         source_unavailable(r.http);
}

// Runs `strategy` over the sources in order: the mirror gives way to the origin when it lacks
// the image, and a mirror once passed by is not asked again by a later strategy.
StrategyResult run_over_sources(const DownloadStrategy& strategy, DownloadPlan& plan,
                                const std::vector<std::string>& urls, DownloadContext& ctx,
                                MirrorOutcome& mirror, bool& mirror_passed) {
  StrategyResult r;
  for (size_t i = mirror_passed ? urls.size() - 1 : 0; i < urls.size(); ++i) {
    const bool from_mirror = i + 1 < urls.size();
    ctx.other_source = from_mirror;
    r = strategy.run(plan, urls[i], ctx);
    if (from_mirror && unavailable(r)) {
      // Nothing was written, so the partial file goes on from the origin as it stands.
      add_notice(mirror, ctx.progress, fallback_notice(urls[i], r.http));
      mirror_passed = true;
      continue;
    }
    if (from_mirror && r.outcome != StrategyOutcome::gave_way) mirror.served_by = urls[i];
    break;
  }
  return r;
}

// A failed transfer as the fetch's result: the disk's state, the transfer's words.
FetchResult transfer_failure(const DownloadPlan& plan, const HttpResult& r) {
  const ImageDir& dir = *plan.dir;
  if (r.aborted) return cancelled();
  // Without a known size there is no telling whether the rest would ever fit: not kept.
  if (plan.want.size == 0 && (is_disk_full(r.write_error) || r.too_large)) {
    const uint64_t got = file_size_or_zero(dir.partial);
    discard_partial(dir);
    return fail(FetchCode::no_space,
                "not enough disk space: a download of unknown size reached " + format_size(got) +
                    " with less than " + free_space_margin_text() + " left free in " +
                    dir.state_dir.string() + "; the partial download was deleted");
  }
  if (is_disk_full(r.write_error))
    return fail(FetchCode::no_space, "not enough disk space: the disk filled up in " +
                                         dir.state_dir.string() + "; " +
                                         format_size(partial_bytes_in_place(dir)) +
                                         " kept to resume once space is freed");
  if (r.write_error != 0) return fail(FetchCode::failed, r.message);
  return fail(FetchCode::network_error, "download failed: " + r.message);
}

// After a strategy gave way leaving bytes anywhere in the partial file: the next one starts
// from zero.
bool restart_plan(DownloadPlan& plan, FetchResult& failure) {
  discard_partial(*plan.dir);
  const ImageDir& dir = *plan.dir;
  const IndexEntry& entry = *plan.entry;
  const ExpectedImage want = plan.want;
  return plan_download(dir, entry, want, plan, failure);
}

}  // namespace

std::vector<std::string> download_urls(const std::vector<MirrorRule>& rules,
                                       const std::string& origin) {
  std::string mirror = mirror_url(rules, origin);
  if (mirror.empty()) return {origin};
  return {std::move(mirror), origin};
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

bool download_image(DownloadPlan& plan, FetchProgress& progress, const HttpOptions& http,
                    TrailingHash& hash, ImageDownload& download, FetchResult& failure) {
  const std::vector<std::string> urls = download_urls(http.mirrors, plan.entry->url);
  DownloadContext ctx{progress, http, hash};
  bool mirror_passed = false;
  for (const DownloadStrategy* strategy : kStrategies) {
    if (!strategy->can_serve(plan, http)) continue;
    const StrategyResult r =
        run_over_sources(*strategy, plan, urls, ctx, download.mirror, mirror_passed);
    download.fetched += r.fetched;
    if (r.outcome == StrategyOutcome::done) {
      download.verified = r.verified;
      return true;
    }
    if (r.outcome == StrategyOutcome::failed) {
      failure = r.failure.code != FetchCode::done ? r.failure : transfer_failure(plan, r.http);
      return false;
    }
    add_notice(download.mirror, progress, r.notice);
    if (r.restart && !restart_plan(plan, failure)) return false;
  }
  failure = fail(FetchCode::failed, "no way to download " + without_credentials(plan.entry->url));
  return false;
}
