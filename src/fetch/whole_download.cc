#include "fetch/whole_download.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "fetch/retry_policy.h"
#include "store/partial_file.h"

namespace {

// Opens the partial file and transfers `url` into it from `offset`, handing each stored block
// to `hash`; a failure to store the bytes is named after the file, as the transfer cannot.
HttpResult transfer_into_partial(const std::string& url, const ImageDir& dir, uint64_t offset,
                                 uint64_t max_size, const TransferProgress& transfer,
                                 const HttpOptions& http, TrailingHash& hash) {
  HttpResult r;
  PartialFile file;
  if (!open_partial_file(dir, offset != 0, file, r.message)) {
    r.write_error = file.open_error;
    return r;
  }
  DownloadSink sink;
  sink.size = file.size;
  sink.append = [&file, &hash](const char* data, size_t size, int& error) {
    const uint64_t at = file.size;
    if (!append_partial_file(file, data, size, error)) return false;
    feed_trailing_hash(hash, at, data, size);
    return true;
  };
  r = http_download(url, sink, offset, transfer, http, max_size);
  const bool closed = close_partial_file(file);
  if (!closed && r.succeeded) r.succeeded = false;
  if (!closed && r.write_error == 0) r.write_error = errno;
  if (!r.succeeded && r.message.empty() && (!closed || r.write_error != 0))
    r.message = "cannot write " + dir.partial.string() + ": " + std::strerror(r.write_error);
  return r;
}

// Starts one transfer of `url` into the partial file from `offset`, with the digest of the file
// computed alongside from its first byte.
HttpResult transfer_hashing(const std::string& url, const ImageDir& dir, uint64_t offset,
                            uint64_t max_size, FetchProgress& progress, const HttpOptions& http,
                            TrailingHash& hash) {
  std::atomic<uint64_t> written{offset};
  start_trailing_hash(dir.partial, written, hash);
  TransferProgress transfer = transfer_of(progress);
  transfer.written = &written;
  HttpResult r = transfer_into_partial(url, dir, offset, max_size, transfer, http, hash);
  // `written` lives here: the thread stops reading it before it goes.
  abandon_trailing_hash(hash);
  return r;
}

// One transfer of `url` from `offset`, and once more from 0 when the server ignores the range.
HttpResult transfer_once(const std::string& url, const DownloadPlan& plan, uint64_t& offset,
                         FetchProgress& progress, const HttpOptions& http, TrailingHash& hash) {
  HttpResult r = transfer_hashing(url, *plan.dir, offset, plan.limit, progress, http, hash);
  if (r.range_error) {
    // The server sends the whole file, or other bytes: the download starts afresh, and so
    // does its digest.
    offset = 0;
    progress.resumed_from.store(0);
    reset_trailing_hash(hash);
    r = transfer_hashing(url, *plan.dir, 0, plan.limit, progress, http, hash);
  }
  return r;
}

// The bytes in place from the file's start: those before the layout and its first whole
// segments in a row.
uint64_t contiguous_prefix(const SegmentLayout& layout) {
  uint64_t prefix = layout.base;
  for (size_t i = 0; i < layout.whole.size() && layout.whole[i]; ++i)
    prefix = segment_end(layout, i);
  return prefix;
}

bool serves_any(const DownloadPlan&, const HttpOptions&) { return true; }

// Transfers `url` into the partial file, trying again after a transient failure from the bytes
// already written, with the digest continuing over them.
StrategyResult run_whole(DownloadPlan& plan, const std::string& url, DownloadContext& ctx) {
  StrategyResult out;
  if (plan.resume.complete) {
    out.outcome = StrategyOutcome::done;
    return out;
  }
  // A download begun in segments goes on from its bytes in place from the start.
  if (plan.segmented && !plan_from_prefix(plan, contiguous_prefix(plan.layout), out.failure))
    return out;
  uint64_t offset = plan.resume.offset;
  FetchProgress& progress = ctx.progress;
  start_transfer_progress(progress, plan, offset);
  reset_trailing_hash(ctx.hash);
  RetryWatch watch;
  watch.stop = &progress.cancel;
  watch.other_source = ctx.other_source;
  watch.announce = [&progress](const HttpResult& r, long wait_ms, int attempt, int attempts) {
    announce_retry(progress, r, wait_ms, attempt, attempts);
  };
  out.http = transfer_with_retries(ctx.http, watch, [&](int attempt) {
    // Every byte the file holds was received and is being hashed: ask only for the rest.
    if (attempt > 1) offset = file_size_or_zero(plan.dir->partial);
    return transfer_once(url, plan, offset, progress, ctx.http, ctx.hash);
  });
  plan.resume.offset = offset;
  // 416 on a resume: the partial file already holds everything the server has.
  const bool already_whole = offset != 0 && out.http.http_status == 416;
  if (out.http.succeeded || already_whole) {
    out.outcome = StrategyOutcome::done;
    out.fetched = transferred_bytes(plan, progress);
  }
  return out;
}

}  // namespace

const DownloadStrategy kWholeDownload{"whole", serves_any, run_whole};
