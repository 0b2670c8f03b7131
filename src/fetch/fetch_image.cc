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
#include "fetch/choose_strategy.h"
#include "fetch/download_plan.h"
#include "fetch/trailing_hash.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/install.h"
#include "store/resume_plan.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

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
    return write_failed(installed.error_code, installed.error);
  }
  FetchResult result;
  result.saved_state_reset = installed.saved_state_reset;
  result.warning = installed.warning;
  return result;
}

FetchResult up_to_date() { return FetchResult{}; }

DeltaPurpose delta_purpose_of(const ImageDir& dir, FetchMode mode) {
  if (mode == FetchMode::repair) return DeltaPurpose::repair;
  return dir.inspect().installed ? DeltaPurpose::update : DeltaPurpose::resume;
}

// The steps under the image directory's lock: plan, choose and download, verify, install.
FetchResult fetch_locked(const ImageDir& dir, const IndexEntry& entry, const ExpectedImage& want,
                         FetchProgress& progress, const HttpOptions& http, FetchMode mode) {
  DownloadPlan plan;
  FetchResult failure;
  if (!plan_download(dir, entry, want, plan, failure)) return failure;
  TrailingHash hash;
  if (!entry.zsync_refused.empty() && http.trace)
    http.trace("no delta update: " + entry.zsync_refused);
  ImageDownload download;
  const DeltaPurpose purpose = delta_purpose_of(dir, mode);
  progress.delta_purpose.store(static_cast<int32_t>(purpose));
  if (!download_image(plan, progress, http, hash, download, failure))
    return with_mirror_outcome(download.mirror, failure);
  if (!download.verified && !verify_partial(dir, want.digest, progress, hash, failure))
    return with_mirror_outcome(download.mirror, failure);
  // "meta.json" and `list` name the image by its URL; a password in it stays out of both.
  IndexEntry recorded = entry;
  recorded.url = without_credentials(entry.url);
  FetchResult result = install_result(dir, recorded, want.digest, mode, download.fetched);
  result.fetched_bytes = download.fetched;
  result.delta = download.verified && purpose == DeltaPurpose::update;
  return with_mirror_outcome(download.mirror, result);
}

// What the lock step learnt: the image to bring, or the result to return at once.
struct LockedImage {
  ExpectedImage want;
  bool existed = false;  // the image directory was there before this fetch
  FetchResult result;
};

bool stop(LockedImage& out, FetchResult result) {
  out.result = std::move(result);
  return false;
}

// Learns the digest and takes the image directory's lock, in the order that lets no prune
// delete the partial file this fetch is about to resume; false with `out.result` when the fetch
// ends here (up to date, cancelled, busy for a repair, no digest).
bool lock_and_learn(const ImageDir& dir, const IndexEntry& entry, const HttpOptions& http,
                    FetchMode mode, FetchProgress& progress, ImageDirLock& lock, LockedImage& out) {
  const bool repair = mode == FetchMode::repair;
  std::string error;
  std::error_code ec;
  out.existed = fs::is_directory(dir.dir, ec);
  // Busy: waited for even when the image looks up to date, since its holder may be about to
  // replace or remove it.
  if (out.existed && !try_lock_image_dir(dir.dir, lock) && repair)
    return stop(out, fail(FetchCode::failed, "another launcher is working on " + entry.id));
  if (lock.fd < 0) {
    const LockOutcome locked =
        acquire_image_dir(dir.dir, lock, progress.cancel, progress.waiting_for_lock, error);
    if (locked == LockOutcome::cancelled) return stop(out, cancelled());
    if (locked == LockOutcome::failed) return stop(out, fail(FetchCode::failed, error));
  }
  if (out.want.digest.empty() &&
      !learn_expected_image(entry, http, progress.cancel, out.want, error)) {
    if (!out.existed) ::rmdir(dir.dir.c_str());  // an empty directory of this attempt only
    return stop(out, progress.cancel.load() ? cancelled() : fail(FetchCode::network_error, error));
  }
  if (progress.cancel.load()) return stop(out, cancelled());
  // Looked at under the lock: another launcher may have installed this very image meanwhile.
  const std::string installed = dir.inspect().checksum;
  if (!repair && installed == out.want.digest) return stop(out, up_to_date());
  if (repair && installed != out.want.digest)
    return stop(out, fail(FetchCode::failed,
                          "the installed checksum of " + entry.id + " changed meanwhile"));
  return true;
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
  ImageDirLock lock;
  LockedImage locked;
  if (!lock_and_learn(dir, entry, http, mode, progress, lock, locked)) return locked.result;
  FetchResult result = fetch_locked(dir, entry, locked.want, progress, http, mode);
  // Still under the lock, so that no other launcher has begun in the directory. A full disk
  // keeps what it has, as its message says, for the fetch once space is freed.
  if (result.code != FetchCode::done && result.code != FetchCode::no_space)
    discard_unstarted_download(dir, !locked.existed);
  return result;
}
