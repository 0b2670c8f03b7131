#include "fetch/segmented_download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fetch/mirror_fallback.h"
#include "fetch/retry_policy.h"
#include "net/http_ranges.h"
#include "store/partial_file.h"

namespace {

constexpr uint64_t kSegmentedSize = uint64_t{256} << 20;
constexpr int kDefaultConnections = 4;
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

// What the connections of one download share; every field under `mutex` unless atomic.
struct SegmentWork {
  std::mutex mutex;
  SegmentLayout* layout = nullptr;
  std::vector<uint64_t> received;  // bytes of each segment in place, from its start
  std::vector<size_t> queue;       // segments no connection took yet
  std::atomic<uint64_t> prefix{0};
  std::atomic<bool> halt{false};
  HttpResult failure;  // the first failure, which halts every connection
  bool failed = false;
  // One pace for all connections, so the limit holds for their sum.
  uint64_t rate = 0;
  uint64_t paced = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The record is rewritten by one connection at a time.
  std::mutex record_mutex;
};

uint64_t in_order_prefix(const SegmentWork& work) {
  const SegmentLayout& layout = *work.layout;
  for (size_t i = 0; i < layout.whole.size(); ++i) {
    if (!layout.whole[i]) return segment_start(layout, i) + work.received[i];
  }
  return layout.size;
}

void fail_work(SegmentWork& work, const HttpResult& r) {
  std::lock_guard<std::mutex> lock(work.mutex);
  if (!work.failed) {
    work.failed = true;
    work.failure = r;
  }
  work.halt.store(true);
}

void pace_shared(SegmentWork& work, uint64_t n) {
  if (work.rate == 0) return;
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.paced += n;
    due = work.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(work.paced) /
                                                           static_cast<double>(work.rate)));
  }
  while (std::chrono::steady_clock::now() < due && !work.halt.load())
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
}

// One request for the rest of segment `index`, over the connection's kept handle; an answer
// that is not the range asked for is a `range_error`.
HttpResult fetch_segment_once(const std::string& url, SegmentWork& work, size_t index,
                              RangeConnection& connection, const PartialFile& file,
                              const HttpOptions& http, TrailingHash& hash) {
  uint64_t at = 0, end = 0, size = 0;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    at = segment_start(*work.layout, index) + work.received[index];
    end = segment_end(*work.layout, index);
    size = work.layout->size;
  }
  const RangeStore store = [&](uint64_t offset, const char* data, size_t n, int& error) {
    if (!write_partial_file_at(file, offset, data, n, error)) return false;
    feed_trailing_hash(hash, offset, data, n);
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      work.received[index] += n;
      work.prefix.store(in_order_prefix(work), std::memory_order_release);
    }
    pace_shared(work, n);
    return true;
  };
  std::atomic<uint64_t> downloaded{0};
  const TransferProgress transfer{&downloaded, nullptr, &work.halt, nullptr};
  HttpOptions unpaced = http;
  unpaced.max_receive_rate = 0;
  const std::vector<ByteRange> range{ByteRange{at, end - at}};
  RangeFetch f = http_get_ranges(connection, url, range, size, store, transfer, unpaced);
  HttpResult r = f.http;
  if (f.reply == RangeReply::whole_file || f.reply == RangeReply::malformed) {
    r.succeeded = false;
    r.range_error = true;
    if (r.message.empty()) r.message = f.why;
  }
  return r;
}

// Fetches segment `index` whole, trying again after a transient failure; marks it whole.
bool fetch_segment(const std::string& url, bool mirror, SegmentWork& work, size_t index,
                   RangeConnection& connection, const PartialFile& file, const ImageDir& dir,
                   const std::string& digest, const HttpOptions& http, TrailingHash& hash) {
  RetryPolicy policy = retry_policy_of(http);
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    HttpResult r = fetch_segment_once(url, work, index, connection, file, http, hash);
    if (r.succeeded) break;
    if (work.halt.load() && !r.range_error) return false;
    const bool last = !is_transient_failure(r) || attempt >= policy.attempts || r.range_error ||
                      (mirror && mirror_unavailable(r));
    long remaining_ms = kRetryLongestWaitSeconds * 1000;
    if (policy.max_seconds > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      remaining_ms = policy.max_seconds * 1000 - static_cast<long>(spent);
    }
    if (last || remaining_ms <= 0) {
      if (attempt > 1) r.message += " (after " + std::to_string(attempt) + " attempts)";
      fail_work(work, r);
      return false;
    }
    const long wait_ms = retry_wait_ms(policy, attempt + 1, r.retry_after_seconds, remaining_ms);
    if (!wait_before_retry(wait_ms, work.halt)) return false;
  }
  HttpResult failed;
  if (!flush_partial_file(file, failed.write_error)) {
    failed.message =
        "cannot write " + dir.partial.string() + ": " + std::strerror(failed.write_error);
    fail_work(work, failed);
    return false;
  }
  std::lock_guard<std::mutex> record(work.record_mutex);
  SegmentLayout snapshot;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.layout->whole[index] = true;
    work.prefix.store(in_order_prefix(work), std::memory_order_release);
    snapshot = *work.layout;
  }
  int code = 0;
  if (!write_segment_record(dir, digest, snapshot, failed.message, code)) {
    failed.write_error = code;
    fail_work(work, failed);
    return false;
  }
  return true;
}

void run_connection(const std::string& url, bool mirror, SegmentWork& work, const PartialFile& file,
                    const ImageDir& dir, const std::string& digest, const HttpOptions& http,
                    TrailingHash& hash) {
  // Kept from one segment to the next: one connection each.
  RangeConnection connection;
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      if (work.queue.empty() || work.halt.load()) return;
      index = work.queue.front();
      work.queue.erase(work.queue.begin());
    }
    if (!fetch_segment(url, mirror, work, index, connection, file, dir, digest, http, hash)) return;
  }
}

}  // namespace

int connections_for(const HttpOptions& http, uint64_t size) {
  if (http.connections > 0) return http.connections;
  return size >= kSegmentedSize ? kDefaultConnections : 1;
}

HttpResult transfer_segments(const std::string& url, bool mirror, const ImageDir& dir,
                             const std::string& digest, SegmentLayout& layout, int connections,
                             FetchProgress& progress, const HttpOptions& http, TrailingHash& hash,
                             uint64_t& prefix) {
  HttpResult r;
  PartialFile file;
  if (!open_partial_file_in_place(dir, file, r.message)) {
    r.write_error = file.open_error;
    return r;
  }
  SegmentWork work;
  work.layout = &layout;
  work.received.assign(layout.whole.size(), 0);
  for (size_t i = 0; i < layout.whole.size(); ++i)
    if (!layout.whole[i]) work.queue.push_back(i);
  work.rate = http.max_receive_rate;
  work.prefix.store(in_order_prefix(work));
  start_trailing_hash(dir.partial, work.prefix, hash);

  const size_t count = std::min<size_t>(static_cast<size_t>(std::max(connections, 1)),
                                        std::max<size_t>(work.queue.size(), 1));
  std::vector<std::thread> threads;
  for (size_t c = 0; c < count && !work.queue.empty(); ++c) {
    try {
      threads.emplace_back(run_connection, std::cref(url), mirror, std::ref(work), std::cref(file),
                           std::cref(dir), std::cref(digest), std::cref(http), std::ref(hash));
    } catch (const std::system_error&) {
      break;  // fewer connections do the same work
    }
  }
  if (threads.empty() && !work.queue.empty())
    run_connection(url, mirror, work, file, dir, digest, http, hash);
  // This thread watches: it passes a cancel on and reports the bytes in place.
  for (;;) {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      uint64_t in_place = layout.base;
      for (size_t i = 0; i < layout.whole.size(); ++i)
        in_place +=
            layout.whole[i] ? segment_end(layout, i) - segment_start(layout, i) : work.received[i];
      progress.downloaded.store(in_place);
      running = !work.failed &&
                std::find(layout.whole.begin(), layout.whole.end(), false) != layout.whole.end();
    }
    if (progress.cancel.load()) work.halt.store(true);
    if (!running || work.halt.load()) break;
    std::this_thread::sleep_for(kWatchInterval);
  }
  for (std::thread& t : threads) t.join();
  abandon_trailing_hash(hash);
  prefix = work.prefix.load();
  if (progress.cancel.load()) {
    r.aborted = true;
    r.message = "cancelled";
  } else if (work.failed) {
    r = work.failure;
  } else {
    r.succeeded = std::find(layout.whole.begin(), layout.whole.end(), false) == layout.whole.end();
    if (!r.succeeded) r.message = "segments left unfetched";
  }
  if (!close_partial_file(file) && r.succeeded) {
    r.succeeded = false;
    r.write_error = errno;
    r.message = "cannot write " + dir.partial.string() + ": " + std::strerror(r.write_error);
  }
  return r;
}

bool leave_segments(const ImageDir& dir, const std::string& digest, uint64_t prefix, uint64_t size,
                    std::string& error, int& error_code) {
  if (prefix < size &&
      !write_segment_record(dir, digest, plan_segments(prefix, size, 1), error, error_code))
    return false;
  if (!truncate_partial_file(dir, prefix, error)) {
    error_code = errno;
    return false;
  }
  FileError why;
  if (write_file_atomic(dir.resume_record, digest + "\n", why)) return true;
  error = "cannot write " + dir.resume_record.string() + ": " + why.reason;
  error_code = why.code;
  return false;
}
