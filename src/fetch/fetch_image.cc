#include "fetch/fetch_image.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/mirror_rule.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fetch/delta_update.h"
#include "fetch/mirror_fallback.h"
#include "fetch/retry_policy.h"
#include "fetch/segmented_download.h"
#include "fetch/trailing_hash.h"
#include "net/timeouts.h"
#include "store/free_space.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/install.h"
#include "store/partial_file.h"
#include "store/resume_plan.h"
#include "store/segment_record.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

// The digest to verify against and the size it implies; 0 when unknown.
struct ExpectedImage {
  std::string digest;
  uint64_t size = 0;
  uint64_t limit = 0;  // the most the partial file may hold: the size, or room on the disk
};

FetchResult fail(FetchCode code, std::string message) {
  FetchResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

FetchResult cancelled() { return fail(FetchCode::cancelled, "cancelled"); }

TransferProgress transfer_of(FetchProgress& progress) {
  return TransferProgress{&progress.downloaded, &progress.total, &progress.cancel};
}

// The checksum document beside the image wins over the index; the size is dropped when the two
// disagree, since the index then sizes another file.
bool learn_expected_image(const IndexEntry& entry, const HttpOptions& http,
                          const std::atomic<bool>& cancel, ExpectedImage& want,
                          std::string& error) {
  want.digest = entry.sha256;
  want.size = entry.size;
  if (entry.sha256_given) return true;
  std::string body;
  HttpResult r =
      http_get(entry.url + ".sha256", body, http, kChecksumDocumentTimeoutSeconds, 0, &cancel);
  if (r.aborted) return false;
  if (r.succeeded) {
    std::string word = first_token(body);
    if (is_usable_digest(word)) {
      if (word != entry.sha256) want.size = 0;
      want.digest = word;
      return true;
    }
  }
  if (is_usable_digest(entry.sha256)) return true;
  error = "cannot fetch " + entry.url + ".sha256: " + (r.succeeded ? std::string() : r.message);
  return false;
}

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

// Tells the observer that attempt `attempt` of `attempts` follows after `wait_ms`.
void announce_retry(FetchProgress& progress, const HttpResult& r, long wait_ms, int attempt,
                    int attempts) {
  progress.retry_failure.store(static_cast<int32_t>(r.failure));
  progress.retry_status.store(r.http_status);
  progress.retry_wait_ms.store(wait_ms);
  progress.retry_attempts.store(attempts);
  progress.retry_attempt.store(attempt, std::memory_order_release);
}

// One transfer of `url` from `offset`, and once more from 0 when the server ignores the range.
HttpResult transfer_once(const std::string& url, const ImageDir& dir, uint64_t& offset,
                         const ExpectedImage& want, FetchProgress& progress,
                         const HttpOptions& http, TrailingHash& hash) {
  HttpResult r = transfer_hashing(url, dir, offset, want.limit, progress, http, hash);
  if (r.range_error) {
    // The server sends the whole file, or other bytes: the download starts afresh, and so
    // does its digest.
    offset = 0;
    progress.resumed_from.store(0);
    reset_trailing_hash(hash);
    r = transfer_hashing(url, dir, 0, want.limit, progress, http, hash);
  }
  return r;
}

// Transfers `url` into the partial file, trying again after a transient failure from the bytes
// already written, with the digest continuing over them; `offset` ends at the last attempt's.
// A mirror that cannot be reached is not tried again: the origin is the better retry.
HttpResult transfer_with_retries(const std::string& url, bool mirror, const ImageDir& dir,
                                 uint64_t& offset, const ExpectedImage& want,
                                 FetchProgress& progress, const HttpOptions& http,
                                 TrailingHash& hash) {
  RetryPolicy policy = retry_policy_of(http);
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    HttpResult r = transfer_once(url, dir, offset, want, progress, http, hash);
    if (mirror && mirror_unavailable(r)) return r;
    if (!is_transient_failure(r) || attempt >= policy.attempts) {
      if (attempt > 1 && !r.succeeded && !r.aborted)
        r.message += " (after " + std::to_string(attempt) + " attempts)";
      return r;
    }
    long remaining_ms = kRetryLongestWaitSeconds * 1000;
    if (policy.max_seconds > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      remaining_ms = policy.max_seconds * 1000 - static_cast<long>(spent);
      if (remaining_ms <= 0) {
        r.message += " (after " + std::to_string(attempt) + " attempts)";
        return r;
      }
    }
    const long wait_ms = retry_wait_ms(policy, attempt + 1, r.retry_after_seconds, remaining_ms);
    announce_retry(progress, r, wait_ms, attempt + 1, policy.attempts);
    if (!wait_before_retry(wait_ms, progress.cancel)) {
      r.aborted = true;
      return r;
    }
    // Every byte the file holds was received and is being hashed: ask only for the rest.
    offset = file_size_or_zero(dir.partial);
  }
}

void add_notice(MirrorOutcome& mirror, const std::string& notice) {
  mirror.notice = mirror.notice.empty() ? notice : mirror.notice + "; " + notice;
}

// Brings "base.qcow2.part" to the whole image, starting at `offset`, hashing it meanwhile;
// false with `failure` set.
bool download_partial(const ImageDir& dir, const IndexEntry& entry, const ExpectedImage& want,
                      const ResumePlan& plan, FetchProgress& progress, const HttpOptions& http,
                      TrailingHash& hash, FetchResult& failure, MirrorOutcome& mirror) {
  uint64_t offset = plan.offset;
  std::string error;
  if (want.size > offset && !check_free_space(dir, want.size - offset, error)) {
    failure = fail(FetchCode::no_space, error);
    return false;
  }
  // Of unknown size, a body may only grow until the free-space margin is reached.
  uint64_t max_size = want.size;
  if (want.size == 0) {
    if (!check_free_space(dir, 0, error)) {
      failure = fail(FetchCode::no_space, error);
      return false;
    }
    const uint64_t room = room_for_unknown_size(dir);
    max_size = room > UINT64_MAX - offset ? UINT64_MAX : offset + room;
  }
  ExpectedImage bounded = want;
  bounded.limit = max_size;
  progress.phase.store(FetchPhase::downloading);
  progress.total.store(want.size);
  progress.resumed_from.store(offset);
  // An image of known size goes in segments over several connections when asked to, and a
  // download that began in segments goes on in them.
  const int connections = want.size > 0 ? connections_for(http, want.size) : 1;
  SegmentLayout layout;
  bool segmented =
      want.size > 0 && plan.segmented && parse_segment_record(plan.record_text, want.size, layout);
  if (!segmented && connections > 1 && want.size > offset) {
    layout = plan_segments(offset, want.size, connections);
    int code = 0;
    if (!write_segment_record(dir, want.digest, layout, error, code)) {
      failure = fail(is_disk_full(code) ? FetchCode::no_space : FetchCode::failed, error);
      return false;
    }
    segmented = true;
  }
  // What a resume in segments starts with: the bytes before the layout and its whole segments.
  if (segmented) progress.resumed_from.store(bytes_in_place(layout));
  const std::vector<std::string> urls = download_urls(http.mirrors, entry.url);
  HttpResult r;
  uint64_t start_offset = offset;
  for (const std::string& url : urls) {
    offset = start_offset;
    reset_trailing_hash(hash);
    const bool from_mirror = url != urls.back();
    if (segmented) {
      r = transfer_segments(url, from_mirror, dir, want.digest, layout, connections, progress, http,
                            hash, offset);
      if (r.range_error) {
        // The server does not serve segments: the bytes in place from the start are kept and
        // the rest comes over one connection.
        int code = 0;
        if (!leave_segments(dir, want.digest, offset, want.size, error, code)) {
          failure = fail(is_disk_full(code) ? FetchCode::no_space : FetchCode::failed, error);
          return false;
        }
        segmented = false;
        start_offset = offset;
        progress.resumed_from.store(std::min(progress.resumed_from.load(), offset));
        add_notice(mirror, without_credentials(url) +
                               " does not serve the image in segments; downloading over one "
                               "connection");
        r = transfer_with_retries(url, from_mirror, dir, offset, bounded, progress, http, hash);
      }
    } else {
      r = transfer_with_retries(url, from_mirror, dir, offset, bounded, progress, http, hash);
    }
    if (!from_mirror || !mirror_unavailable(r)) {
      if (from_mirror) mirror.served_by = url;
      break;
    }
    // Nothing was written, so the partial file resumes from the origin as it stands.
    add_notice(mirror, fallback_notice(url, r));
  }
  if (r.aborted) {
    failure = cancelled();
    return false;
  }
  // Without a known size there is no telling whether the rest would ever fit: not kept.
  if (want.size == 0 && (is_disk_full(r.write_error) || r.too_large)) {
    const uint64_t got = file_size_or_zero(dir.partial);
    discard_partial(dir);
    failure = fail(FetchCode::no_space,
                   "not enough disk space: a download of unknown size reached " + format_size(got) +
                       " with less than " + format_size(kFreeSpaceMargin) + " left free in " +
                       dir.state_dir.string() + "; the partial download was deleted");
    return false;
  }
  if (is_disk_full(r.write_error)) {
    failure = fail(FetchCode::no_space, "not enough disk space: the disk filled up in " +
                                            dir.state_dir.string() + "; " +
                                            format_size(file_size_or_zero(dir.partial)) +
                                            " kept to resume once space is freed");
    return false;
  }
  if (r.write_error != 0) {
    failure = fail(FetchCode::failed, r.message);
    return false;
  }
  // 416 on a resume: the partial file already holds everything the server has.
  const bool already_whole = !segmented && offset != 0 && r.http_status == 416;
  if (r.succeeded || already_whole) return true;
  failure = fail(FetchCode::network_error, "download failed: " + r.message);
  return false;
}

// Finishes the digest of the partial file against `expected`, hashing what the transfer left
// unread; a mismatch deletes the file with its record.
bool verify_partial(const ImageDir& dir, const std::string& expected, FetchProgress& progress,
                    TrailingHash& hash, FetchResult& failure) {
  const fs::path& part = dir.partial;
  progress.phase.store(FetchPhase::verifying);
  progress.downloaded.store(hash.hashed);
  progress.total.store(file_size_or_zero(part));
  std::string digest;
  if (!finish_trailing_hash(part, hash, progress.downloaded, progress.cancel, digest)) {
    failure = progress.cancel.load() ? cancelled()
                                     : fail(FetchCode::failed, "cannot read " + part.string());
    return false;
  }
  if (digest == expected) return true;
  discard_partial(dir);
  failure =
      fail(FetchCode::checksum_mismatch,
           "checksum mismatch for the downloaded image: expected " + expected + ", got " + digest);
  return false;
}

// The outcome of an install as a fetch result; a full disk is a disk-space failure wherever it
// happens.
FetchResult install_result(const ImageDir& dir, const IndexEntry& entry, const std::string& digest,
                           FetchMode mode, uint64_t fetched_bytes) {
  const InstallMode how = mode == FetchMode::repair ? InstallMode::repair : InstallMode::replace;
  const InstallResult installed = install_verified_image(dir, entry, digest, how, fetched_bytes);
  if (!installed.committed) {
    return fail(is_disk_full(installed.error_code) ? FetchCode::no_space : FetchCode::failed,
                installed.error);
  }
  FetchResult result;
  result.saved_state_reset = installed.saved_state_reset;
  result.warning = installed.warning;
  return result;
}

FetchResult up_to_date() { return FetchResult{}; }

enum class DeltaStep { verified, download_whole, failed };

// A delta update, verified as a whole download would be; on any doubt the partial file starts
// afresh for the whole download, with the reason in `progress`.
DeltaStep update_by_delta_or_restart(const ImageDir& dir, const IndexEntry& entry,
                                     const ExpectedImage& want, ResumePlan& plan,
                                     FetchProgress& progress, const HttpOptions& http,
                                     FetchResult& result) {
  // Blocks land anywhere in the partial file: recorded as a download in segments none of which
  // is whole yet, a run that goes on without the delta fetches every byte again in place.
  if (!plan.segmented && want.size > 0) {
    int code = 0;
    std::string error;
    if (!write_segment_record(dir, want.digest, plan_segments(0, want.size, 1), error, code)) {
      result = fail(is_disk_full(code) ? FetchCode::no_space : FetchCode::failed, error);
      return DeltaStep::failed;
    }
  }
  const DeltaOutcome delta = update_by_delta(dir, entry, want.size, progress, http);
  result.fetched_bytes = delta.fetched;
  if (!delta.done && delta.fallback == DeltaFallback::none) {
    result.code = delta.failure.code;
    result.message = delta.failure.message;
    return DeltaStep::failed;
  }
  if (delta.done && delta.digest == want.digest) return DeltaStep::verified;
  const DeltaFallback why = delta.done ? DeltaFallback::digest_differs : delta.fallback;
  progress.delta_fallback.store(static_cast<int32_t>(why));
  // Blocks may sit anywhere in the partial file now, so the whole download starts from zero.
  discard_partial(dir);
  std::string error;
  if (plan_resume(dir, want.digest, want.size, plan, error)) return DeltaStep::download_whole;
  result = fail(is_disk_full(plan.error_code) ? FetchCode::no_space : FetchCode::failed, error);
  return DeltaStep::failed;
}

// The steps under the image directory's lock: plan, download (by delta when the entry allows),
// verify, install.
FetchResult fetch_locked(const ImageDir& dir, const IndexEntry& entry, const ExpectedImage& want,
                         FetchProgress& progress, const HttpOptions& http, FetchMode mode) {
  std::string error;
  ResumePlan plan;
  if (!plan_resume(dir, want.digest, want.size, plan, error))
    return fail(is_disk_full(plan.error_code) ? FetchCode::no_space : FetchCode::failed, error);
  FetchResult delta;
  FetchResult failure;
  MirrorOutcome mirror;
  TrailingHash hash;
  bool verified = false;
  if (delta_applies(entry, dir.inspect())) {
    const DeltaStep step =
        update_by_delta_or_restart(dir, entry, want, plan, progress, http, delta);
    if (step == DeltaStep::failed) return delta;
    verified = step == DeltaStep::verified;
  }
  uint64_t fetched = delta.fetched_bytes;
  if (!verified) {
    if (!plan.complete) {
      if (!download_partial(dir, entry, want, plan, progress, http, hash, failure, mirror))
        return with_mirror_outcome(mirror, failure);
      fetched += file_size_or_zero(dir.partial) - progress.resumed_from.load();
    }
    if (!verify_partial(dir, want.digest, progress, hash, failure))
      return with_mirror_outcome(mirror, failure);
  }
  // "meta.json" and `list` name the image by its URL; a password in it stays out of both.
  IndexEntry recorded = entry;
  recorded.url = without_credentials(entry.url);
  FetchResult result = install_result(dir, recorded, want.digest, mode, fetched);
  result.fetched_bytes = fetched;
  result.delta = verified;
  return with_mirror_outcome(mirror, result);
}

}  // namespace

FetchResult fetch_image(const fs::path& state_dir, const IndexEntry& entry, FetchProgress& progress,
                        const HttpOptions& http, FetchMode mode) {
  if (!is_valid_image_id(entry.id)) return fail(FetchCode::failed, "invalid image id");
  // Nothing is asked of a URL that is not there (not even its ".sha256").
  if (entry.url.empty()) return fail(FetchCode::failed, "no URL to download " + entry.id + " from");
  // A signed index vouches for its digests only; a document beside the image would not be.
  if (entry.from_signed_index && !entry.sha256_given)
    return fail(FetchCode::checksum_mismatch, "the signed index gives no digest for " + entry.id);
  progress.downloaded.store(0);
  progress.total.store(entry.size);
  progress.phase.store(FetchPhase::checking);

  if (progress.cancel.load()) return cancelled();
  const ImageDir dir(state_dir, entry.id);
  const bool repair = mode == FetchMode::repair;
  ExpectedImage want;
  std::string error;
  ImageDirLock lock;
  // Locked before the checksum document is asked for, so that no prune deletes the partial
  // file this fetch is about to resume. Busy: waited for even when the image looks up to date,
  // since its holder may be about to replace or remove it.
  std::error_code ec;
  const bool existed = fs::is_directory(dir.dir, ec);
  if (existed && !try_lock_image_dir(dir.dir, lock) && repair)
    return fail(FetchCode::failed, "another launcher is working on " + entry.id);
  if (lock.fd < 0) {
    const LockOutcome locked =
        acquire_image_dir(dir.dir, lock, progress.cancel, progress.waiting_for_lock, error);
    if (locked == LockOutcome::cancelled) return cancelled();
    if (locked == LockOutcome::failed) return fail(FetchCode::failed, error);
  }
  if (want.digest.empty() && !learn_expected_image(entry, http, progress.cancel, want, error)) {
    if (!existed) ::rmdir(dir.dir.c_str());  // an empty directory of this attempt only
    return progress.cancel.load() ? cancelled() : fail(FetchCode::network_error, error);
  }
  if (progress.cancel.load()) return cancelled();
  // Looked at under the lock: another launcher may have installed this very image meanwhile.
  if (!repair && dir.inspect().checksum == want.digest) return up_to_date();
  if (repair && dir.inspect().checksum != want.digest)
    return fail(FetchCode::failed, "the installed checksum of " + entry.id + " changed meanwhile");

  FetchResult result = fetch_locked(dir, entry, want, progress, http, mode);
  // Still under the lock, so that no other launcher has begun in the directory. A full disk
  // keeps what it has, as its message says, for the fetch once space is freed.
  if (result.code != FetchCode::done && result.code != FetchCode::no_space)
    discard_unstarted_download(dir, !existed);
  return result;
}
