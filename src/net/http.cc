#include "net/http.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/mirror_rule.h"
#include "base/text.h"
#include "net/proxy.h"
#include "net/rate_pacer.h"
#include "net/response_headers.h"
#include "net/timeouts.h"
#include "net/transfer_rules.h"
#include "net/transfer_trace.h"

namespace {

// Far above any index or checksum document, low enough that a runaway server cannot exhaust
// memory before the time limit ends the transfer.
constexpr size_t kMaxBodySize = size_t{64} << 20;

// Page-cache writes cost least per byte from 64 to 256 KiB here; 512 KiB and 1 MiB writes took
// four times as long on the machine measured (bench/fetch_bench.sh).
constexpr size_t kFileBufferSize = size_t{256} << 10;
constexpr auto kMaxHoldTime = std::chrono::milliseconds(200);
constexpr long kReceiveBufferSize = 100 * 1024;

struct PieceSink {
  const BodySink* sink = nullptr;
  size_t max_size = kMaxBodySize;
  size_t received = 0;
  bool too_large = false;
};

// Collects what libcurl hands over into 256 KiB blocks and hands each to the sink at once.
struct FileSink {
  const DownloadSink* out = nullptr;
  std::unique_ptr<char[]> buffer;
  size_t held = 0;        // bytes in `buffer`
  uint64_t size = 0;      // bytes the destination holds, `buffer` included
  uint64_t max_size = 0;  // 0: no limit
  bool too_large = false;
  bool write_failed = false;
  int write_error = 0;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
  std::atomic<uint64_t>* written = nullptr;
  RatePacer pacer;
  const std::atomic<bool>* cancel = nullptr;
};

// What one call learns from the response headers beside the body.
struct HeaderState {
  ResponseHeaders last;         // the last response's status and headers
  uint64_t range_offset = 0;    // a resume from here checks the Content-Range of a 206
  bool range_mismatch = false;  // its Content-Range did not start at `range_offset`
};

struct DownloadProgressContext {
  const TransferProgress* progress = nullptr;
  int64_t offset = 0;
};

size_t write_pieces(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<PieceSink*>(user);
  size_t n = size * count;
  if (n > sink->max_size - sink->received) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  // An exception must not unwind through libcurl; running out of memory fails the transfer.
  try {
    return sink->sink->write(data, n) ? n : 0;
  } catch (...) {
    return 0;
  }
}

bool flush_sink(FileSink& sink) {
  if (sink.held > 0 && !sink.out->append(sink.buffer.get(), sink.held, sink.write_error)) {
    sink.write_failed = true;
    return false;
  }
  sink.held = 0;
  sink.last_write = std::chrono::steady_clock::now();
  if (sink.written != nullptr) sink.written->store(sink.size, std::memory_order_release);
  return true;
}

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count;
  size_t allowed = n;
  if (sink->max_size != 0) {
    uint64_t room = sink->size < sink->max_size ? sink->max_size - sink->size : 0;
    if (n > room) {
      allowed = static_cast<size_t>(room);
      sink->too_large = true;
    }
  }
  size_t taken = 0;
  while (taken < allowed) {
    const size_t part = std::min(allowed - taken, kFileBufferSize - sink->held);
    std::memcpy(sink->buffer.get() + sink->held, data + taken, part);
    sink->held += part;
    sink->size += part;
    taken += part;
    if (sink->held == kFileBufferSize && !flush_sink(*sink)) return 0;
  }
  pace(sink->pacer, taken, sink->cancel);
  // A slow transfer still reaches the disk often, so that a killed run keeps what it received.
  if (sink->held > 0 && std::chrono::steady_clock::now() - sink->last_write >= kMaxHoldTime &&
      !flush_sink(*sink))
    return 0;
  // Anything short of `n` makes libcurl stop with its write error.
  return taken;
}

int report_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* context = static_cast<DownloadProgressContext*>(user);
  const TransferProgress& progress = *context->progress;
  if (progress.cancel != nullptr && progress.cancel->load()) return 1;
  // Unsigned sums: a server may announce a length near the largest curl_off_t.
  const uint64_t offset = static_cast<uint64_t>(context->offset);
  if (progress.downloaded != nullptr)
    progress.downloaded->exchange(offset + static_cast<uint64_t>(dlnow));
  if (dltotal > 0 && progress.total != nullptr)
    progress.total->exchange(offset + static_cast<uint64_t>(dltotal));
  return 0;
}

int report_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// A 206 must carry the bytes asked for: "bytes */N" or another start would be appended at the
// wrong place.
bool range_starts_at(const std::string& line, uint64_t offset) {
  const std::string want = "bytes " + std::to_string(offset) + "-";
  size_t at = std::strlen("Content-Range:");
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return line.compare(at, want.size(), want) == 0;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  const size_t n = size * count;
  const std::string line(data, n);
  read_response_header(state->last, line);
  if (state->range_offset != 0 && state->last.status == 206 &&
      starts_with_nocase(line, "Content-Range:") && !range_starts_at(line, state->range_offset)) {
    state->range_mismatch = true;
    return 0;  // before a byte of the body is stored
  }
  return n;
}

void apply_shared_settings(CURL* curl, const std::string& url, const HttpOptions& http,
                           const ShareLease& lease, char* error_buffer, HeaderState& headers,
                           TraceContext& trace) {
  apply_request_basics(curl, url, http, lease, trace, "http,https,file", error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
}

HttpResult finish(CURL* curl, const std::string& url, CURLcode code, const char* error_buffer,
                  const HeaderState& headers) {
  HttpResult result;
  long status = 0;
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  result.http_status = answered_status(code, status, connect_status);
  result.succeeded = code == CURLE_OK;
  result.aborted = code == CURLE_ABORTED_BY_CALLBACK;
  result.range_error = code == CURLE_RANGE_ERROR;
  result.retry_after_seconds = headers.last.retry_after_seconds;
  if (code == CURLE_OK) return result;
  result.message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  result.failure = failure_of(code, status, connect_status, error_buffer);
  const std::string proxy = proxy_for_url(url);
  if (proxy.empty()) {
    if (result.failure == TransferFailure::proxy_auth) result.failure = TransferFailure::http_error;
    return result;
  }
  if (result.failure == TransferFailure::refused) {
    result.failure = TransferFailure::proxy_refused;
    result.message = "proxy " + proxy + " refused the connection";
  } else if (result.failure == TransferFailure::proxy_auth) {
    result.message = "proxy requires authentication (407) at " + proxy;
  } else if (code == CURLE_COULDNT_RESOLVE_PROXY) {
    result.message = "cannot resolve the proxy " + proxy;
  }
  return result;
}

void open_file_sink(FileSink& sink, const DownloadSink& out, const TransferProgress& progress,
                    const HttpOptions& http, uint64_t max_size) {
  sink.out = &out;
  sink.buffer.reset(new char[kFileBufferSize]);
  sink.max_size = max_size;
  sink.written = progress.written;
  sink.size = out.size;
  if (sink.written != nullptr) sink.written->store(sink.size);
  sink.pacer.bytes_per_second = http.max_receive_rate;
  sink.cancel = progress.cancel;
}

// The options of a download beside those every request shares: the stall rule, the resume
// offset, the body into `sink` and the progress reports.
void set_download_options(CURL* curl, const HttpOptions& http, FileSink& sink,
                          DownloadProgressContext& context, uint64_t offset, uint64_t max_size) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_limit(http));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, http.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  // The curl program's receive buffer size: a sixth of the system calls of the 16 KiB default.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                   receive_buffer_for(http.max_receive_rate, kReceiveBufferSize));
  // Refuses an announced length that does not fit before any byte is written. Not on a resume:
  // a server that ignores the range announces the whole file, which must show as a range error.
  if (offset == 0 && max_size > 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_size - offset));
}

// The result of a download once its transfer ended: the range it got, its size, and the tail
// of the body the sink still held.
void settle_download(HttpResult& result, FileSink& sink, const HeaderState& headers, CURLcode code,
                     uint64_t max_size) {
  if (headers.range_mismatch) {
    result.succeeded = false;
    result.range_error = true;
    result.message = "the server sent another range than the one asked for";
  }
  result.too_large = sink.too_large || (max_size != 0 && code == CURLE_FILESIZE_EXCEEDED);
  if (result.too_large)
    result.message = "server sent more than the expected " + format_size(max_size);
  // A write that failed during the transfer already ended it with libcurl's write error; the
  // buffered tail reaches the sink only now, so a full disk may show here first.
  const bool tail_written = sink.write_failed || flush_sink(sink);
  if (!tail_written && result.succeeded) {
    result.succeeded = false;
    result.message.clear();
  }
  if (sink.write_failed && !result.aborted) {
    result.succeeded = false;
    result.write_error = sink.write_error;
  }
}

}  // namespace

void init_http() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

HttpResult http_get(const std::string& url, std::string& body, const HttpOptions& http,
                    long timeout_seconds, uint64_t max_size, const std::atomic<bool>* cancel) {
  body.clear();
  BodySink sink;
  sink.write = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  sink.restart = [&body] { body.clear(); };
  return http_get_pieces(url, sink, http, timeout_seconds, max_size, cancel);
}

HttpResult http_get_pieces(const std::string& url, const BodySink& body, const HttpOptions& http,
                           long timeout_seconds, uint64_t max_size,
                           const std::atomic<bool>* cancel) {
  init_http();
  // Declared before the handle: the handle goes first.
  ShareLease lease(http.connection_share);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    HttpResult result;
    result.message = "cannot initialise libcurl";
    return result;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  PieceSink sink{&body, max_size != 0 && max_size < kMaxBodySize ? static_cast<size_t>(max_size)
                                                                 : kMaxBodySize};
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  HeaderState header_state;
  TraceContext trace;

  apply_shared_settings(curl, url, http, lease, error_buffer, header_state, trace);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDocumentConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_pieces);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
  }

  CURLcode code = perform_with_bundles(curl, url, http, [&] {
    if (body.restart) body.restart();
    sink.received = 0;
    sink.too_large = false;
    error_buffer[0] = '\0';
  });
  HttpResult result = finish(curl, url, code, error_buffer, header_state);
  if (sink.too_large)
    result.message = "response body exceeds " + std::to_string(sink.max_size >> 20) + " MiB";

  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult http_download(const std::string& url, const DownloadSink& out, uint64_t offset,
                         const TransferProgress& progress, const HttpOptions& http,
                         uint64_t max_size) {
  HttpResult result;
  init_http();
  // Declared before the handle: the handle goes first.
  ShareLease lease(http.connection_share);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.message = "cannot initialise libcurl";
    return result;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  FileSink sink;
  open_file_sink(sink, out, progress, http, max_size);
  DownloadProgressContext context{&progress, static_cast<int64_t>(offset)};
  HeaderState header_state;
  header_state.range_offset = offset;
  TraceContext trace;
  apply_shared_settings(curl, url, http, lease, error_buffer, header_state, trace);
  set_download_options(curl, http, sink, context, offset, max_size);
  if (progress.downloaded != nullptr) progress.downloaded->store(offset);

  // No rewind before the retry: a certificate failure comes before any body byte.
  sink.pacer.started = std::chrono::steady_clock::now();
  CURLcode code = perform_with_bundles(curl, url, http, [&] { error_buffer[0] = '\0'; });
  result = finish(curl, url, code, error_buffer, header_state);
  curl_easy_cleanup(curl);
  settle_download(result, sink, header_state, code, max_size);
  return result;
}
