#include "fetch/segmented_download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fetch/mirror_fallback.h"
#include "fetch/retry_policy.h"
#include "fetch/segment_queue.h"
#include "net/range_fetcher.h"
#include "store/partial_file.h"

namespace {

constexpr uint64_t kSegmentedSize = uint64_t{256} << 20;
constexpr int kDefaultConnections = 4;
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

// What the connections of one download share; every field under `mutex` unless atomic.
struct SegmentWork {
  std::mutex mutex;
  std::condition_variable received;  // a segment is received whole, or a connection ended
  SegmentLayout* layout = nullptr;
  SegmentQueue queue;
  size_t running = 0;  // connections still at work
  std::atomic<uint64_t> prefix{0};
  std::atomic<bool> halt{false};
  HttpResult failure;  // the first failure, which halts every connection
  bool failed = false;
  // One pace for all connections, so the limit holds for their sum.
  uint64_t rate = 0;
  uint64_t paced = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void fail_work(SegmentWork& work, const HttpResult& r) {
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    if (!work.failed) {
      work.failed = true;
      work.failure = r;
    }
    work.halt.store(true);
  }
  work.received.notify_all();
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

// One request for the rest of `run`, over the connection's kept handle; an answer that is not
// the range asked for is a `range_error`.
HttpResult fetch_run_once(const std::string& url, SegmentWork& work, const SegmentRun& run,
                          RangeConnection& connection, const PartialFile& file,
                          const HttpOptions& http, TrailingHash& hash) {
  uint64_t at = 0, end = 0, size = 0;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    at = run_begin(work.queue, run);
    end = run_end(work.queue, run);
    size = work.layout->size;
  }
  const RangeStore store = [&](uint64_t offset, const char* data, size_t n, int& error) {
    if (!write_partial_file_at(file, offset, data, n, error)) return false;
    feed_trailing_hash(hash, offset, data, n);
    bool completed = false, jumped = false;
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      const size_t waiting = work.queue.unrecorded.size();
      note_received(work.queue, offset, n);
      completed = work.queue.unrecorded.size() != waiting;
      const uint64_t prefix = in_order_prefix(work.queue);
      // Past this block: the bytes of runs that ended before it are in place too.
      jumped = prefix > offset + n;
      work.prefix.store(prefix, std::memory_order_release);
    }
    if (completed) work.received.notify_all();
    if (jumped) wake_trailing_hash(hash);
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

// Fetches `run` whole, trying again after a transient failure from where it ended.
bool fetch_run(const std::string& url, bool mirror, SegmentWork& work, const SegmentRun& run,
               RangeConnection& connection, const PartialFile& file, const HttpOptions& http,
               TrailingHash& hash) {
  RetryPolicy policy = retry_policy_of(http);
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    HttpResult r = fetch_run_once(url, work, run, connection, file, http, hash);
    if (r.succeeded) return true;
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
}

void run_connection(const std::string& url, bool mirror, SegmentWork& work, const PartialFile& file,
                    const HttpOptions& http, TrailingHash& hash) {
  // Kept from one run to the next: one connection each.
  RangeConnection connection;
  for (;;) {
    SegmentRun run;
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      if (work.halt.load() || !take_segment_run(work.queue, run)) break;
    }
    if (!fetch_run(url, mirror, work, run, connection, file, http, hash)) break;
  }
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    --work.running;
  }
  work.received.notify_all();
}

// Marks the segments received whole since the last call whole in the resume record, once their
// bytes are flushed: one flush and one record for all of them. False when either fails.
bool record_received(SegmentWork& work, const PartialFile& file, const ImageDir& dir,
                     const std::string& digest, HttpResult& failed) {
  std::vector<size_t> done;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    done.swap(work.queue.unrecorded);
  }
  if (done.empty()) return true;
  if (!flush_partial_file(file, failed.write_error)) {
    failed.message =
        "cannot write " + dir.partial.string() + ": " + std::strerror(failed.write_error);
    return false;
  }
  SegmentLayout snapshot;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    for (size_t index : done) work.layout->whole[index] = true;
    snapshot = *work.layout;
  }
  return write_segment_record(dir, digest, snapshot, failed.message, failed.write_error);
}

// The download worker's part while the connections run: it passes a cancel on, reports the
// bytes in place and records the segments received whole, so that no connection waits for the
// disk. After they end it records what they left received.
void watch_connections(SegmentWork& work, const PartialFile& file, const ImageDir& dir,
                       const std::string& digest, FetchProgress& progress) {
  for (;;) {
    bool running = false;
    {
      std::unique_lock<std::mutex> lock(work.mutex);
      work.received.wait_for(lock, kWatchInterval,
                             [&] { return !work.queue.unrecorded.empty() || work.running == 0; });
      progress.downloaded.store(bytes_received(work.queue));
      running = work.running > 0;
    }
    if (progress.cancel.load()) work.halt.store(true);
    HttpResult failed;
    if (!record_received(work, file, dir, digest, failed)) {
      fail_work(work, failed);
      return;
    }
    if (!running) return;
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
  start_segment_queue(work.queue, layout, connections);
  work.rate = http.max_receive_rate;
  work.prefix.store(in_order_prefix(work.queue));
  start_trailing_hash(dir.partial, work.prefix, hash);

  const size_t count = std::min<size_t>(static_cast<size_t>(std::max(connections, 1)),
                                        std::max<size_t>(work.queue.untaken, 1));
  std::vector<std::thread> threads;
  for (size_t c = 0; c < count && work.queue.untaken > 0; ++c) {
    try {
      {
        std::lock_guard<std::mutex> lock(work.mutex);
        ++work.running;
      }
      threads.emplace_back(run_connection, std::cref(url), mirror, std::ref(work), std::cref(file),
                           std::cref(http), std::ref(hash));
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(work.mutex);
      --work.running;
      break;  // fewer connections do the same work
    }
  }
  if (threads.empty() && work.queue.untaken > 0) {
    work.running = 1;
    run_connection(url, mirror, work, file, http, hash);
  }
  watch_connections(work, file, dir, digest, progress);
  for (std::thread& t : threads) t.join();
  // What the connections received before a cancel or a failure is kept for the resume.
  HttpResult unrecorded;
  if (!record_received(work, file, dir, digest, unrecorded)) fail_work(work, unrecorded);
  progress.downloaded.store(bytes_received(work.queue));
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
