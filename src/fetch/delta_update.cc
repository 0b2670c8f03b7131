#include "fetch/delta_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/url_reference.h"
#include "fetch/delta_assemble.h"
#include "fetch/delta_match.h"
#include "fetch/retry_policy.h"
#include "fetch/zsync_control.h"
#include "net/range_fetcher.h"
#include "net/timeouts.h"
#include "store/free_space.h"
#include "store/partial_file.h"

namespace {

// Ranges closer than a multipart part's own headers cost less fetched whole.
constexpr uint64_t kRangeGap = 128;
// As many ranges a request as zsync asks for: short answers, a short Range header, and what a
// dropped connection loses stays small.
constexpr size_t kRangesPerRequest = 20;

// A few threads for the seed scan: most of its time is the strong checksum of matched blocks.
unsigned scan_threads() { return std::max(1u, std::min(4u, std::thread::hardware_concurrency())); }

// What a delta update did: `done`, or `fallback` set, or else `failure` to report as it is
// (cancelled, no space, a dropped connection; what was written stays for the next run).
struct DeltaOutcome {
  bool done = false;
  DeltaFallback fallback = DeltaFallback::none;
  FetchResult failure;
  HttpResult http;       // the last transfer, when it is what failed
  uint64_t fetched = 0;  // image bytes transferred
  std::string digest;    // when `done`: the SHA-256 of "base.qcow2.part", for the caller to judge
};

DeltaOutcome fall_back(DeltaFallback why) {
  DeltaOutcome out;
  out.fallback = why;
  return out;
}

DeltaOutcome failed(FetchCode code, std::string message) {
  DeltaOutcome out;
  out.failure.code = code;
  out.failure.message = std::move(message);
  return out;
}

// Closes every descriptor it holds when it goes.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
};

// The control file beside `url`; a source without it fails with its transfer in `out.http`,
// so that the next source is asked.
bool fetch_control(const IndexEntry& entry, const std::string& url, bool other_source,
                   const HttpOptions& http, ZsyncControl& control, DeltaOutcome& out) {
  std::string body;
  const HttpResult r = http_get(zsync_control_url(entry.zsync, url), body, http,
                                kZsyncControlTimeoutSeconds, kZsyncControlMaxSize);
  if (!r.succeeded && other_source && source_unavailable(r)) {
    out.http = r;
    out.failure = fail(FetchCode::network_error, "download failed: " + r.message);
    return false;
  }
  std::string error;
  if (!r.succeeded)
    out = fall_back(DeltaFallback::control_unavailable);
  else if (!parse_zsync_control(body, control, error))
    out = fall_back(DeltaFallback::control_invalid);
  return r.succeeded && error.empty();
}

// What the attempts at the missing ranges share: how far the stores got, in file order.
struct RangeWork {
  const std::vector<ByteRange>& missing;
  const PartialFile& file;
  uint64_t size;
  AssemblyHash& hash;
  size_t complete = 0;      // ranges of `missing` stored whole
  uint64_t stored_end = 0;  // the end of the last bytes stored
  uint64_t fetched = 0;
  RangeReply refused = RangeReply::parts;  // whole_file or malformed: no ranges from here
};

bool store_range(RangeWork& w, uint64_t at, const char* data, size_t n, int& error) {
  if (!write_partial_file_at(w.file, at, data, n, error)) return false;
  w.fetched += n;
  const uint64_t end = at + n;
  w.stored_end = end;
  while (w.complete < w.missing.size() &&
         w.missing[w.complete].offset + w.missing[w.complete].length <= end)
    ++w.complete;
  w.hash.fetched_up_to.store(
      w.complete < w.missing.size() ? std::max(w.missing[w.complete].offset, end) : w.size);
  notify_assembly_hash(w.hash);
  return true;
}

// The ranges not stored yet: every store landed after the ones before it.
std::vector<ByteRange> ranges_left(const RangeWork& w) {
  std::vector<ByteRange> todo(w.missing.begin() + long(w.complete), w.missing.end());
  if (!todo.empty() && w.stored_end > todo.front().offset) {
    todo.front().length -= w.stored_end - todo.front().offset;
    todo.front().offset = w.stored_end;
  }
  return todo;
}

// One attempt at every range still missing, a batch a request (the range fetcher asks for them
// one by one when the server answers only so).
HttpResult fetch_ranges_left(RangeWork& w, const std::string& url, RangeConnection& connection,
                             const TransferProgress& transfer, const HttpOptions& http) {
  const RangeStore store = [&w](uint64_t at, const char* data, size_t n, int& error) {
    return store_range(w, at, data, n, error);
  };
  const std::vector<ByteRange> todo = ranges_left(w);
  for (size_t next = 0; next < todo.size();) {
    const size_t count = std::min(kRangesPerRequest, todo.size() - next);
    const std::vector<ByteRange> batch(todo.begin() + long(next),
                                       todo.begin() + long(next + count));
    RangeFetch f = http_get_ranges(connection, url, batch, w.size, store, transfer, http);
    if (!f.http.succeeded) {
      if (f.reply == RangeReply::whole_file || f.reply == RangeReply::malformed) {
        w.refused = f.reply;
        f.http.range_error = f.http.write_error == 0 && !f.http.aborted;
      }
      return f.http;
    }
    next += count;
  }
  HttpResult done;
  done.succeeded = true;
  return done;
}

// What a failed fetch of the missing ranges comes to, in the order a user would look for it.
DeltaOutcome ranges_failed(const RangeWork& w, const HttpResult& r, const FetchProgress& progress) {
  DeltaOutcome out;
  if (r.aborted && progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
  if (r.write_error != 0) {
    const std::string why = std::string("cannot write the image: ") + std::strerror(r.write_error);
    out = is_disk_full(r.write_error) ? failed(FetchCode::no_space, "not enough disk space: " + why)
                                      : failed(FetchCode::failed, why);
  } else if (w.refused == RangeReply::whole_file) {
    out = fall_back(DeltaFallback::ranges_ignored);
  } else if (w.refused == RangeReply::malformed) {
    out = fall_back(DeltaFallback::ranges_malformed);
  } else if (progress.cancel.load()) {
    return failed(FetchCode::cancelled, "cancelled");
  } else {
    out = failed(FetchCode::network_error, "download failed: " + r.message);
    out.http = r;
  }
  out.fetched = w.fetched;
  return out;
}

// Fetches `missing` from `url` into the partial file, tried again as a whole download is.
DeltaOutcome fetch_missing(const std::vector<ByteRange>& missing, const PartialFile& file,
                           uint64_t size, const std::string& url, DownloadContext& ctx,
                           AssemblyHash& hash) {
  RangeWork w{missing, file, size, hash};
  FetchProgress& progress = ctx.progress;
  const TransferProgress transfer{&progress.downloaded, nullptr, &progress.cancel, nullptr};
  RangeConnection connection;
  RetryWatch watch;
  watch.stop = &progress.cancel;
  watch.other_source = ctx.other_source;
  watch.announce = [&progress](const HttpResult& r, long wait_ms, int attempt, int attempts) {
    announce_retry(progress, r, wait_ms, attempt, attempts);
  };
  const HttpResult r = transfer_with_retries(ctx.http, watch, [&](int) {
    return fetch_ranges_left(w, url, connection, transfer, ctx.http);
  });
  if (!r.succeeded) return ranges_failed(w, r, progress);
  DeltaOutcome out;
  out.done = true;
  out.fetched = w.fetched;
  return out;
}

// The copy of the seeds' blocks, on a thread of its own while the missing ranges are fetched.
struct SeedCopy {
  std::atomic<bool> stop{false};
  bool copied = false;
  std::string error;
  int write_errno = 0;
  std::thread thread;
};

void start_seed_copy(SeedCopy& copy, const ZsyncControl& control, const DeltaPlan& plan,
                     const std::vector<int>& seed_fds, const std::vector<bool>& is_target,
                     const PartialFile& target, AssemblyHash& hash, FetchProgress& progress) {
  auto run = [&copy, &control, &plan, &seed_fds, &is_target, &target, &hash, &progress] {
    copy.copied = copy_seed_blocks(control, plan, seed_fds, is_target, target, hash.copied_up_to,
                                   copy.stop, progress.cancel, copy.error, copy.write_errno);
    notify_assembly_hash(hash);
  };
  try {
    copy.thread = std::thread(run);
  } catch (const std::system_error&) {
    run();
  }
}

// Copies the seeds' blocks while the missing ranges are fetched, and hashes the file in order
// behind both.
DeltaOutcome assemble(const ZsyncControl& control, const DeltaPlan& plan,
                      const std::vector<int>& seed_fds, const std::vector<bool>& is_target,
                      const std::vector<ByteRange>& missing, const PartialFile& target,
                      uint64_t size, const std::string& url, DownloadContext& ctx) {
  FetchProgress& progress = ctx.progress;
  AssemblyHash hash;
  hash.fetched_up_to.store(missing.empty() ? size : missing.front().offset);
  start_assembly_hash(hash, target.fd, size, progress.cancel);
  SeedCopy copy;
  start_seed_copy(copy, control, plan, seed_fds, is_target, target, hash, progress);
  DeltaOutcome out = fetch_missing(missing, target, size, url, ctx, hash);
  if (!out.done) copy.stop.store(true);
  if (copy.thread.joinable()) copy.thread.join();
  if (!out.done) return out;
  if (!copy.copied) {
    if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    DeltaOutcome failure = is_disk_full(copy.write_errno)
                               ? failed(FetchCode::no_space, "not enough disk space: " + copy.error)
                               : failed(FetchCode::failed, copy.error);
    failure.fetched = out.fetched;
    return failure;
  }
  progress.phase.store(FetchPhase::verifying);
  progress.total.store(size);
  progress.downloaded.store(0);
  hash.counter.store(&progress.downloaded);
  if (!finish_assembly_hash(hash, out.digest)) {
    if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    return failed(FetchCode::failed, "cannot read the partial file");
  }
  return out;
}

// The seeds open for reading, the partial file first and `is_target`: blocks of it count only
// where they already are. False when one cannot be opened.
bool open_seeds(const DownloadPlan& plan, const PartialFile& target, Descriptors& seeds,
                std::vector<bool>& is_target) {
  for (const std::filesystem::path& seed : plan.seeds) {
    const bool own = seed == plan.dir->partial;
    seeds.fds.push_back(own ? ::dup(target.fd) : ::open(seed.c_str(), O_RDONLY | O_CLOEXEC));
    is_target.push_back(own);
    if (seeds.fds.back() < 0) return false;
  }
  return true;
}

// Announces the plan: the image's bytes the seeds supply and those still to fetch.
void announce_plan(FetchProgress& progress, uint64_t size, const std::vector<ByteRange>& missing) {
  uint64_t fetching = 0;
  for (const ByteRange& r : missing) fetching += r.length;
  progress.delta_image_size.store(size);
  progress.delta_reused.store(size - fetching);
  progress.delta_fetching.store(fetching);
  progress.delta_planned.store(true);
  progress.downloaded.store(0);
  progress.total.store(fetching);
  progress.phase.store(FetchPhase::downloading);
}

// Brings the partial file to the image from the seeds and the ranges they lack, fetched from
// `url`. The caller compares the digest; the partial file's resume record must already name it.
DeltaOutcome update_by_delta(const DownloadPlan& plan, const std::string& url,
                             DownloadContext& ctx) {
  const uint64_t size = plan.want.size;
  ZsyncControl control;
  DeltaOutcome out;
  if (!fetch_control(*plan.entry, url, ctx.other_source, ctx.http, control, out)) return out;
  if (size == 0 || control.length != size) return fall_back(DeltaFallback::length_differs);
  if (ctx.progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
  PartialFile target;
  std::string error;
  if (!open_partial_file_in_place(*plan.dir, target, error))
    return failed(FetchCode::failed, "cannot write " + plan.dir->partial.string());
  Descriptors seeds;
  std::vector<bool> is_target;
  if (!open_seeds(plan, target, seeds, is_target)) return fall_back(DeltaFallback::seed_unreadable);
  const DeltaScanHooks hooks{nullptr, &ctx.progress.cancel};
  DeltaPlan matched;
  if (!plan_delta_in_slices(control, seeds.fds, matched, error, scan_threads(), hooks)) {
    if (ctx.progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    return fall_back(DeltaFallback::seed_unreadable);
  }
  const std::vector<ByteRange> missing =
      delta_ranges_to_fetch(control, matched, is_target, kRangeGap);
  // A partial file longer than the image is cut to it.
  if (target.size > size && !truncate_partial_file(*plan.dir, size, error))
    return failed(FetchCode::failed, "cannot write " + plan.dir->partial.string());
  announce_plan(ctx.progress, size, missing);
  return assemble(control, matched, seeds.fds, is_target, missing, target, size, url, ctx);
}

bool serves_delta(const DownloadPlan& plan, const HttpOptions&) {
  return plan.scheme == UrlScheme::http && delta_applies(*plan.entry, plan.dir->inspect());
}

// A delta update, verified as a whole download would be; on any doubt it gives way, the
// reason in the progress, and the partial file starts afresh.
StrategyResult run_delta(DownloadPlan& plan, const std::string& url, DownloadContext& ctx) {
  StrategyResult result;
  // Blocks land anywhere in the partial file: recorded as a download in segments none of which
  // is whole yet, a run that goes on without the delta fetches every byte again in place.
  if (!plan_in_place(plan, result.failure)) return result;
  const DeltaOutcome delta = update_by_delta(plan, url, ctx);
  result.fetched = delta.fetched;
  result.http = delta.http;
  if (!delta.done && delta.fallback == DeltaFallback::none) {
    result.failure = delta.failure;
    return result;
  }
  if (delta.done && delta.digest == plan.want.digest) {
    result.outcome = StrategyOutcome::done;
    result.verified = true;
    return result;
  }
  const DeltaFallback why = delta.done ? DeltaFallback::digest_differs : delta.fallback;
  ctx.progress.delta_fallback.store(static_cast<int32_t>(why));
  result.outcome = StrategyOutcome::gave_way;
  result.restart = true;
  return result;
}

}  // namespace

std::string delta_fallback_text(DeltaFallback why) {
  const char* reason = "";
  switch (why) {
    case DeltaFallback::none:
      return std::string();
    case DeltaFallback::control_unavailable:
      reason = "the control file cannot be fetched";
      break;
    case DeltaFallback::control_invalid:
      reason = "the control file does not parse";
      break;
    case DeltaFallback::length_differs:
      reason = "the control file describes another size";
      break;
    case DeltaFallback::seed_unreadable:
      reason = "the old image cannot be read";
      break;
    case DeltaFallback::ranges_ignored:
      reason = "the server ignores range requests";
      break;
    case DeltaFallback::ranges_malformed:
      reason = "the server's range response is not the ranges asked for";
      break;
    case DeltaFallback::digest_differs:
      reason = "the updated image's checksum differs";
      break;
  }
  return std::string("no delta update (") + reason + "): downloading the whole image";
}

std::string delta_plan_line(DeltaPurpose purpose, const std::string& label, uint64_t reused,
                            uint64_t fetching, uint64_t size) {
  // Rounded down, so that a single missing byte never shows as 100% reused.
  const uint64_t percent = size == 0 ? 0 : uint64_t((long double)reused * 100 / size);
  const char* verb = purpose == DeltaPurpose::repair   ? "Repairing "
                     : purpose == DeltaPurpose::resume ? "Resuming "
                                                       : "Updating ";
  return verb + label + ": " + std::to_string(percent) + "% reused, fetching " +
         format_size(fetching) + " of " + format_size(size);
}

std::string zsync_control_url(const std::string& zsync, const std::string& image_url) {
  return resolve_url(image_url, zsync);
}

bool delta_applies(const IndexEntry& entry, const ImageDirState& state) {
  return !entry.zsync.empty() && (state.installed || state.partial_size > 0);
}

const DownloadStrategy kDeltaUpdate{"delta", serves_delta, run_delta};
