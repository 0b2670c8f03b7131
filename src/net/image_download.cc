#include "net/image_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/image_meta.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSpaceMargin = 67108864;  // 64 MiB beyond the image itself
constexpr long kChecksumTimeoutSeconds = 20;
constexpr auto kLockPollInterval = std::chrono::milliseconds(100);

FetchResult fail(FetchCode code, std::string message) {
  FetchResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// Holds an advisory lock on an image directory so that two launchers never download or install
// the same image at once; released when the descriptor closes.
struct ImageDirLock {
  int fd = -1;
  ~ImageDirLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the lock; false only when `cancel` is set meanwhile. A directory or file system that
// cannot be locked is used unlocked rather than refusing the download.
bool lock_image_dir(const fs::path& dir, ImageDirLock& lock, const std::atomic<bool>& cancel) {
  lock.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) return true;
  for (;;) {
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (cancel.load()) return false;
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Learns the digest to verify against: the checksum document beside the image wins over the
// index; `expected_size` is dropped when the two disagree, since the index then sizes another file.
bool learn_expected_digest(const IndexEntry& entry, const HttpOptions& http, std::string& expected,
                           uint64_t& expected_size, std::string& error) {
  expected = entry.sha256;
  expected_size = entry.size;
  std::string body;
  HttpResult r = http_get(entry.url + ".sha256", body, http, kChecksumTimeoutSeconds);
  if (r.succeeded) {
    std::string word = first_token(body);
    if (is_usable_digest(word)) {
      if (word != entry.sha256) expected_size = 0;
      expected = word;
      return true;
    }
  }
  if (is_usable_digest(entry.sha256)) return true;
  error = "cannot fetch " + entry.url + ".sha256: " + (r.succeeded ? std::string() : r.message);
  return false;
}

}  // namespace

FetchResult fetch_image(const fs::path& state_dir, const IndexEntry& entry, FetchProgress& progress,
                        const HttpOptions& http) {
  if (!is_valid_image_id(entry.id)) return fail(FetchCode::failed, "invalid image id");

  progress.downloaded.store(0);
  progress.total.store(entry.size);
  progress.phase.store(FetchPhase::checking);

  std::string expected;
  uint64_t expected_size = 0;
  std::string error;
  if (!learn_expected_digest(entry, http, expected, expected_size, error))
    return fail(FetchCode::network_error, error);

  if (progress.cancel.load()) return fail(FetchCode::cancelled, "cancelled");
  if (installed_checksum(state_dir, entry.id) == expected) return FetchResult{};

  const fs::path dir = image_dir(state_dir, entry.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(FetchCode::failed, "cannot create " + dir.string() + ": " + ec.message());

  ImageDirLock lock;
  if (!lock_image_dir(dir, lock, progress.cancel)) return fail(FetchCode::cancelled, "cancelled");
  // Another launcher may have installed this very image while we waited for the lock.
  if (installed_checksum(state_dir, entry.id) == expected) return FetchResult{};

  const fs::path part = dir / "base.qcow2.part";
  const fs::path record = dir / "base.qcow2.part.meta";
  const uint64_t max_size = expected_size;

  bool complete = false;
  uint64_t offset = 0;
  bool fresh = true;
  std::string record_text;
  read_file(record, record_text);
  if (first_token(record_text) == expected) {
    uint64_t s = fs::file_size(part, ec);
    if (!ec && s > 0) {
      fresh = false;
      if (expected_size == 0 || s < expected_size)
        offset = s;
      else
        complete = true;
    }
  }
  if (fresh) {
    fs::remove(part, ec);
    if (!write_file_atomic(record, expected + "\n"))
      return fail(FetchCode::failed, "cannot write " + record.string());
  }

  if (!complete) {
    if (expected_size > offset) {
      struct statvfs vfs;
      if (::statvfs(dir.c_str(), &vfs) == 0) {
        uint64_t free_bytes = 0;
        // A file system that reports absurd counts reads as roomy instead of wrapping to little.
        if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail),
                                   static_cast<uint64_t>(vfs.f_frsize), &free_bytes))
          free_bytes = UINT64_MAX;
        // Saturates: an absurd published size must read as "too big", never wrap around.
        uint64_t remaining = expected_size - offset;
        uint64_t needed =
            remaining > UINT64_MAX - kSpaceMargin ? UINT64_MAX : remaining + kSpaceMargin;
        if (free_bytes < needed)
          return fail(FetchCode::no_space, "not enough disk space: " + format_size(needed) +
                                               " needed, " + format_size(free_bytes) + " free in " +
                                               state_dir.string());
      }
    }

    progress.phase.store(FetchPhase::downloading);
    progress.total.store(expected_size);
    HttpResult r = http_download(entry.url, part, offset, progress, http, max_size);
    if (r.range_error) {
      offset = 0;
      r = http_download(entry.url, part, 0, progress, http, max_size);
    }
    if (r.aborted) return fail(FetchCode::cancelled, "cancelled");
    // 416 on a resume: the partial file already holds everything the server has.
    bool already_whole = offset != 0 && r.http_status == 416;
    if (!r.succeeded && !already_whole)
      return fail(FetchCode::network_error, "download failed: " + r.message);
  }

  progress.phase.store(FetchPhase::verifying);
  progress.downloaded.store(0);
  progress.total.store(size_or_zero(part));
  std::string digest;
  if (!sha256_file(part, digest, &progress.downloaded, &progress.cancel)) {
    if (progress.cancel.load()) return fail(FetchCode::cancelled, "cancelled");
    return fail(FetchCode::failed, "cannot read " + part.string());
  }
  if (digest != expected) {
    fs::remove(part, ec);
    fs::remove(record, ec);
    return fail(FetchCode::checksum_mismatch, "checksum mismatch for the downloaded image");
  }

  FetchResult result;
  if (image_exists(state_dir, entry.id)) {
    result.saved_state_reset = has_saved_state(state_dir, entry.id);
    if (!reset_image(state_dir, entry.id, error)) return fail(FetchCode::failed, error);
  }
  const fs::path base = base_image_path(state_dir, entry.id);
  const fs::path checksum_file = checksum_path(state_dir, entry.id);
  // The old checksum file must not outlive the image it describes, even if the new one
  // cannot be written below.
  fs::remove(checksum_file, ec);
  fs::rename(part, base, ec);
  if (ec) return fail(FetchCode::failed, "cannot install the image: " + ec.message());
  fs::remove(record, ec);
  if (!write_file_atomic(checksum_file, expected + "  base.qcow2\n"))
    return fail(FetchCode::failed, "cannot write " + checksum_file.string());

  ImageMeta meta;
  meta.id = entry.id;
  meta.channel = entry.channel;
  meta.label = entry.label;
  meta.url = entry.url;
  if (expected == entry.sha256) meta.version = entry.version;
  meta.size = size_or_zero(base);
  write_image_meta(state_dir, meta);
  return result;
}
