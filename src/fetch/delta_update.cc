#include "fetch/delta_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/url_reference.h"
#include "fetch/delta_assemble.h"
#include "fetch/delta_match.h"
#include "fetch/mirror_fallback.h"
#include "fetch/retry_policy.h"
#include "fetch/zsync_control.h"
#include "net/http_ranges.h"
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

bool fetch_control(const IndexEntry& entry, const HttpOptions& http, ZsyncControl& control,
                   DeltaFallback& why) {
  const std::vector<std::string> urls =
      download_urls(http.mirrors, zsync_control_url(entry.zsync, entry.url));
  std::string body;
  HttpResult r;
  for (const std::string& url : urls) {
    r = http_get(url, body, http, kZsyncControlTimeoutSeconds, kZsyncControlMaxSize);
    if (r.succeeded || url == urls.back() || !mirror_unavailable(r)) break;
  }
  if (!r.succeeded) {
    why = DeltaFallback::control_unavailable;
    return false;
  }
  std::string error;
  if (!parse_zsync_control(body, control, error)) {
    why = DeltaFallback::control_invalid;
    return false;
  }
  return true;
}

// The partial file open for reading and writing at any place, created when missing.
int open_target(const ImageDir& dir) {
  return ::open(dir.partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

uint64_t size_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The retry rule of a whole download, over the range requests of one delta update.
struct RangeRetries {
  RetryPolicy policy;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int attempt = 1;
  explicit RangeRetries(const HttpOptions& http) : policy(retry_policy_of(http)) {}

  // After the failed request `r`: waits and returns true when another attempt follows;
  // otherwise false, with the attempts named in `message` when there were several.
  bool wait(const HttpResult& r, FetchProgress& progress, std::string& message) {
    long remaining_ms = kRetryLongestWaitSeconds * 1000;
    if (policy.max_seconds > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      remaining_ms = policy.max_seconds * 1000 - static_cast<long>(spent);
    }
    if (!is_transient_failure(r) || attempt >= policy.attempts || remaining_ms <= 0) {
      if (attempt > 1) message += " (after " + std::to_string(attempt) + " attempts)";
      return false;
    }
    const long wait_ms = retry_wait_ms(policy, attempt + 1, r.retry_after_seconds, remaining_ms);
    ++attempt;
    // The observer reads the other fields once it sees the attempt change.
    progress.retry_failure.store(static_cast<int32_t>(r.failure));
    progress.retry_status.store(r.http_status);
    progress.retry_wait_ms.store(wait_ms);
    progress.retry_attempts.store(policy.attempts);
    progress.retry_attempt.store(attempt, std::memory_order_release);
    return wait_before_retry(wait_ms, progress.cancel);
  }
};

// Fetches `missing` into `fd`: many ranges a request while the server answers them as one
// multipart body, one at a time once it answers only the first. Every store lands after the
// ones before it, so the hash may follow up to the first byte still missing.
DeltaOutcome fetch_missing(const std::vector<ByteRange>& missing, int fd, uint64_t size,
                           const IndexEntry& entry, FetchProgress& progress,
                           const HttpOptions& http, AssemblyHash& hash) {
  const std::vector<std::string> urls = download_urls(http.mirrors, entry.url);
  size_t url_index = 0;
  bool many = true;
  bool stored_any = false;
  size_t complete = 0;      // ranges of `missing` stored whole
  uint64_t stored_end = 0;  // the end of the last bytes stored
  DeltaOutcome out;
  const RangeStore store = [&](uint64_t at, const char* data, size_t n, int& error) {
    for (size_t put = 0; put < n;) {
      const ssize_t w = pwrite(fd, data + put, n - put, off_t(at + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : EIO;
        return false;
      }
      put += size_t(w);
    }
    out.fetched += n;
    stored_any = true;
    const uint64_t end = at + n;
    stored_end = end;
    while (complete < missing.size() && missing[complete].offset + missing[complete].length <= end)
      ++complete;
    hash.fetched_up_to.store(complete < missing.size() ? std::max(missing[complete].offset, end)
                                                       : size);
    notify_assembly_hash(hash);
    return true;
  };
  const TransferProgress transfer{&progress.downloaded, nullptr, &progress.cancel, nullptr};
  RangeConnection connection;
  RangeRetries retries(http);
  std::vector<ByteRange> todo = missing;
  for (size_t next = 0; next < todo.size();) {
    const size_t count = many ? std::min(kRangesPerRequest, todo.size() - next) : 1;
    const std::vector<ByteRange> batch(todo.begin() + long(next),
                                       todo.begin() + long(next + count));
    const RangeFetch f =
        http_get_ranges(connection, urls[url_index], batch, size, store, transfer, http);
    if (f.http.succeeded) {
      if (f.reply == RangeReply::first_part) many = false;
      next += f.reply == RangeReply::first_part ? 1 : count;
      continue;
    }
    if (f.http.aborted && progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    if (f.http.write_error != 0) {
      const uint64_t fetched = out.fetched;
      const std::string why =
          std::string("cannot write the image: ") + std::strerror(f.http.write_error);
      out = is_disk_full(f.http.write_error)
                ? failed(FetchCode::no_space, "not enough disk space: " + why)
                : failed(FetchCode::failed, why);
      out.fetched = fetched;
      return out;
    }
    if (f.reply == RangeReply::whole_file) return fall_back(DeltaFallback::ranges_ignored);
    if (f.reply == RangeReply::malformed) return fall_back(DeltaFallback::ranges_malformed);
    // A mirror without the image gives way to the origin, as for a whole download.
    if (!stored_any && url_index + 1 < urls.size() && mirror_unavailable(f.http)) {
      ++url_index;
      continue;
    }
    std::string message = "download failed: " + f.http.message;
    if (retries.wait(f.http, progress, message)) {
      // Ask again for what is not stored yet: every store landed after the ones before it.
      todo.assign(missing.begin() + long(complete), missing.end());
      if (!todo.empty() && stored_end > todo.front().offset) {
        todo.front().length -= stored_end - todo.front().offset;
        todo.front().offset = stored_end;
      }
      next = 0;
      continue;
    }
    if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    const uint64_t fetched = out.fetched;
    out = failed(FetchCode::network_error, message);
    out.fetched = fetched;
    return out;
  }
  out.done = true;
  return out;
}

// Copies the seeds' blocks on a thread of its own while the missing ranges are fetched, and
// hashes the file in order behind both.
DeltaOutcome assemble(const ZsyncControl& control, const DeltaPlan& plan,
                      const std::vector<int>& seed_fds, const std::vector<bool>& is_target,
                      const std::vector<ByteRange>& missing, int target, uint64_t size,
                      const IndexEntry& entry, FetchProgress& progress, const HttpOptions& http) {
  AssemblyHash hash;
  hash.fetched_up_to.store(missing.empty() ? size : missing.front().offset);
  start_assembly_hash(hash, target, size, progress.cancel);
  std::atomic<bool> stop_copy{false};
  bool copied = false;
  std::string copy_error;
  int copy_errno = 0;
  auto copy = [&] {
    copied = copy_seed_blocks(control, plan, seed_fds, is_target, target, hash.copied_up_to,
                              stop_copy, progress.cancel, copy_error, copy_errno);
    notify_assembly_hash(hash);
  };
  std::thread copier;
  try {
    copier = std::thread(copy);
  } catch (const std::system_error&) {
    copy();
  }
  DeltaOutcome out = fetch_missing(missing, target, size, entry, progress, http, hash);
  if (!out.done) stop_copy.store(true);
  if (copier.joinable()) copier.join();
  if (!out.done) return out;
  if (!copied) {
    if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    DeltaOutcome failure = is_disk_full(copy_errno)
                               ? failed(FetchCode::no_space, "not enough disk space: " + copy_error)
                               : failed(FetchCode::failed, copy_error);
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

std::string delta_plan_line(const std::string& label, uint64_t reused, uint64_t fetching,
                            uint64_t size) {
  // Rounded down, so that a single missing byte never shows as 100% reused.
  const uint64_t percent = size == 0 ? 0 : uint64_t((long double)reused * 100 / size);
  return "Updating " + label + ": " + std::to_string(percent) + "% reused, fetching " +
         format_size(fetching) + " of " + format_size(size);
}

std::string zsync_control_url(const std::string& zsync, const std::string& image_url) {
  return resolve_url(image_url, zsync);
}

bool delta_applies(const IndexEntry& entry, const ImageDirState& state) {
  return !entry.zsync.empty() && (state.installed || state.partial_size > 0);
}

DeltaOutcome update_by_delta(const ImageDir& dir, const IndexEntry& entry, uint64_t size,
                             FetchProgress& progress, const HttpOptions& http) {
  ZsyncControl control;
  DeltaFallback why = DeltaFallback::none;
  if (!fetch_control(entry, http, control, why)) return fall_back(why);
  if (size == 0 || control.length != size) return fall_back(DeltaFallback::length_differs);
  if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");

  Descriptors seeds;
  const int target = open_target(dir);
  if (target < 0) return failed(FetchCode::failed, "cannot write " + dir.partial.string());
  Descriptors target_holder{{target}};
  const uint64_t kept = size_of(target);
  std::string error;
  if (size > kept && !check_free_space(dir, size - kept, error))
    return failed(FetchCode::no_space, error);
  // Listed first: blocks of the partial file count only where they already are.
  if (kept > 0) seeds.fds.push_back(::dup(target));
  const int old_image = ::open(dir.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (old_image >= 0) seeds.fds.push_back(old_image);
  for (int fd : seeds.fds) {
    if (fd < 0) return fall_back(DeltaFallback::seed_unreadable);
  }

  const DeltaScanHooks hooks{nullptr, &progress.cancel};
  DeltaPlan plan;
  if (!plan_delta_in_slices(control, seeds.fds, plan, error, scan_threads(), hooks)) {
    if (progress.cancel.load()) return failed(FetchCode::cancelled, "cancelled");
    return fall_back(DeltaFallback::seed_unreadable);
  }
  std::vector<bool> is_target(seeds.fds.size(), false);
  if (kept > 0) is_target[0] = true;
  const std::vector<ByteRange> missing = delta_ranges_to_fetch(control, plan, is_target, kRangeGap);
  // A partial file longer than the image is cut to it.
  if (kept > size && ftruncate(target, off_t(size)) != 0)
    return failed(FetchCode::failed, "cannot write " + dir.partial.string());
  uint64_t fetching = 0;
  for (const ByteRange& r : missing) fetching += r.length;
  progress.delta_image_size.store(size);
  progress.delta_reused.store(size - fetching);
  progress.delta_fetching.store(fetching);
  progress.delta_planned.store(true);
  progress.downloaded.store(0);
  progress.total.store(fetching);
  progress.phase.store(FetchPhase::downloading);
  return assemble(control, plan, seeds.fds, is_target, missing, target, size, entry, progress,
                  http);
}
