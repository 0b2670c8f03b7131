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
#include "base/mirror_rule.h"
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
  // The last retry a connection waits for, passed on to the observer by the download worker,
  // the only writer of the progress.
  HttpResult retry;
  long retry_wait_ms = 0;
  int retry_attempt = 0;
  int retry_attempts = 0;
  bool retry_due = false;
};

void fail_work(SegmentWork& work, const HttpResult& r) {
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    // Connections that stop because of the halt may fail too; the cause that came first is kept.
    // Halting under the mutex means no run is handed out afterwards, as run_connection tests the
    // flag under the same lock.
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
    // The pace is an average since the start: at a rate of 1000000 bytes a second, 3000000 bytes
    // in all are due after 3 s, whichever connection brought them.
    work.paced += n;
    due = work.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(work.paced) /
                                                           static_cast<double>(work.rate)));
  }
  // Slept without the lock, so other connections can store meanwhile, and in slices of at most 20
  // ms, so a halt is noticed.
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
    // Read anew for each attempt, so a retry asks only for what the run still lacks.
    at = run_begin(work.queue, run);
    end = run_end(work.queue, run);
    size = work.layout->size;
  }
  const RangeStore store = [&](uint64_t offset, const char* data, size_t n, int& error) {
    // Written before it is noted, because noting it may move the prefix over these bytes.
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
  // An answer that is not the range asked for fails even if HTTP succeeded, and range_error keeps
  // fetch_run from asking again.
  if (f.reply == RangeReply::whole_file || f.reply == RangeReply::malformed) {
    r.succeeded = false;
    r.range_error = true;
    if (r.message.empty()) r.message = f.why;
  }
  return r;
}

void note_retry(SegmentWork& work, const HttpResult& r, long wait_ms, int attempt, int attempts) {
  std::lock_guard<std::mutex> lock(work.mutex);
  work.retry = r;
  work.retry_wait_ms = wait_ms;
  work.retry_attempt = attempt;
  work.retry_attempts = attempts;
  work.retry_due = true;
}

// Fetches `run` whole, trying again after a transient failure from where it ended.
bool fetch_run(const std::string& url, bool other_source, SegmentWork& work, const SegmentRun& run,
               RangeConnection& connection, const PartialFile& file, const HttpOptions& http,
               TrailingHash& hash) {
  RetryWatch watch;
  watch.stop = &work.halt;
  watch.other_source = other_source;
  watch.announce = [&work](const HttpResult& r, long wait_ms, int attempt, int attempts) {
    note_retry(work, r, wait_ms, attempt, attempts);
  };
  const HttpResult r = transfer_with_retries(http, watch, [&](int) {
    return fetch_run_once(url, work, run, connection, file, http, hash);
  });
  if (r.succeeded) return true;
  // Halted by a cancel or another connection's failure, which is the one reported.
  if (!r.aborted) fail_work(work, r);
  return false;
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
    // Each way out of the loop comes through here; a connection that left without lowering the
    // count would keep the watcher waiting forever.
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
    // Taken before the flush: a segment completed during it stays in the queue for the next call,
    // as its last bytes may have missed the flush.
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
    // These segments already count as received in full, so marking them changes no total. The copy
    // lets the record be written without holding up the connections.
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
      if (work.retry_due)
        announce_retry(progress, work.retry, work.retry_wait_ms, work.retry_attempt,
                       work.retry_attempts);
      work.retry_due = false;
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

// Starts up to `connections` connections, fewer when threads cannot start; with none the
// calling thread does the work of one. Returns the threads to join.
std::vector<std::thread> start_connections(const std::string& url, bool other_source,
                                           SegmentWork& work, const PartialFile& file,
                                           int connections, const HttpOptions& http,
                                           TrailingHash& hash) {
  // Read before any connection starts: from then on the queue is theirs, under the mutex.
  const size_t untaken = work.queue.untaken;
  const size_t count = std::min<size_t>(static_cast<size_t>(std::max(connections, 1)), untaken);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < count; ++c) {
    try {
      {
        std::lock_guard<std::mutex> lock(work.mutex);
        ++work.running;
      }
      threads.emplace_back(run_connection, std::cref(url), other_source, std::ref(work),
                           std::cref(file), std::cref(http), std::ref(hash));
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(work.mutex);
      --work.running;
      break;  // fewer connections do the same work
    }
  }
  if (threads.empty() && untaken > 0) {
    work.running = 1;
    run_connection(url, other_source, work, file, http, hash);
  }
  return threads;
}

// What the connections' work came to: cancelled, the first failure, or every segment whole.
HttpResult outcome_of(const SegmentWork& work, const SegmentLayout& layout,
                      const FetchProgress& progress) {
  HttpResult r;
  if (progress.cancel.load()) {
    r.aborted = true;
    r.message = "cancelled";
  } else if (work.failed) {
    r = work.failure;
  } else {
    r.succeeded = std::find(layout.whole.begin(), layout.whole.end(), false) == layout.whole.end();
    if (!r.succeeded) r.message = "segments left unfetched";
  }
  return r;
}

// Fetches the segments of `layout` not yet whole over up to `connections` connections into their
// places in the partial file of `dir`, each tried again on its own after a transient failure.
// Marks each segment whole in the resume record (after `digest`) once its bytes are flushed, and
// keeps `hash` trailing the bytes that are in place from the file's start. All connections share
// the rate limit. `prefix` ends at the bytes in place from the start. A `range_error` result
// means the server does not serve segments.
HttpResult transfer_segments(const std::string& url, bool other_source, const ImageDir& dir,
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
  std::vector<std::thread> threads =
      start_connections(url, other_source, work, file, connections, http, hash);
  watch_connections(work, file, dir, digest, progress);
  for (std::thread& t : threads) t.join();
  // What the connections received before a cancel or a failure is kept for the resume.
  HttpResult unrecorded;
  if (!record_received(work, file, dir, digest, unrecorded)) fail_work(work, unrecorded);
  progress.downloaded.store(bytes_received(work.queue));
  abandon_trailing_hash(hash);
  prefix = work.prefix.load();
  r = outcome_of(work, layout, progress);
  if (!close_partial_file(file) && r.succeeded) {
    r.succeeded = false;
    r.write_error = errno;
    r.message = "cannot write " + dir.partial.string() + ": " + std::strerror(r.write_error);
  }
  return r;
}

// A download of known size goes in segments over several connections when asked to, and one
// that began in segments goes on in them; only HTTP(S) serves ranges.
bool serves_segments(const DownloadPlan& plan, const HttpOptions& http) {
  const uint64_t size = plan.want.size;
  if (plan.scheme != UrlScheme::http || size == 0) return false;
  return plan.segmented || (connections_for(http, size) > 1 && size > plan.in_place);
}

StrategyResult run_segments(DownloadPlan& plan, const std::string& url, DownloadContext& ctx) {
  StrategyResult out;
  const ImageDir& dir = *plan.dir;
  const int connections = connections_for(ctx.http, plan.want.size);
  if (!plan.segmented) {
    plan.layout = plan_segments(plan.resume.offset, plan.want.size, connections);
    std::string error;
    int code = 0;
    if (!write_segment_record(dir, plan.want.digest, plan.layout, error, code)) {
      out.failure = write_failed(code, error);
      return out;
    }
    plan.segmented = true;
  }
  // What a resume in segments starts with: the bytes before the layout and its whole segments.
  plan.in_place = bytes_in_place(plan.layout);
  start_transfer_progress(ctx.progress, plan, plan.in_place);
  reset_trailing_hash(ctx.hash);
  uint64_t prefix = 0;
  out.http = transfer_segments(url, ctx.other_source, dir, plan.want.digest, plan.layout,
                               connections, ctx.progress, ctx.http, ctx.hash, prefix);
  if (out.http.succeeded) {
    out.outcome = StrategyOutcome::done;
    out.fetched = transferred_bytes(plan, ctx.progress);
  } else if (out.http.range_error) {
    // The bytes in place from the start are kept and the rest comes over one connection.
    if (!plan_from_prefix(plan, prefix, out.failure)) return out;
    out.outcome = StrategyOutcome::gave_way;
    out.notice = without_credentials(url) +
                 " does not serve the image in segments; downloading over one connection";
  }
  return out;
}

}  // namespace

int connections_for(const HttpOptions& http, uint64_t size) {
  if (http.connections > 0) return http.connections;
  return size >= kSegmentedSize ? kDefaultConnections : 1;
}

const DownloadStrategy kSegmentedDownload{"segments", serves_segments, run_segments};
