#include "net/http.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "net/timeouts.h"

namespace {

// Far above any index or checksum document, low enough that a runaway server cannot exhaust
// memory before the time limit ends the transfer.
constexpr size_t kMaxBodySize = size_t{64} << 20;

// Page-cache writes cost least per byte from 64 to 256 KiB here; 512 KiB and 1 MiB writes took
// four times as long on the machine measured (bench/fetch_bench.sh).
constexpr size_t kFileBufferSize = size_t{256} << 10;
constexpr auto kMaxHoldTime = std::chrono::milliseconds(200);
constexpr long kReceiveBufferSize = 100 * 1024;

// libcurl writes nothing of its own on standard error while this stream takes its output.
FILE* curl_output_sink = nullptr;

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

bool can_open(const std::string& path) {
  if (path.empty()) return false;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

void apply_shared_settings(CURL* curl, const std::string& url, const HttpOptions& http,
                           char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, http.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  if (curl_output_sink != nullptr) curl_easy_setopt(curl, CURLOPT_STDERR, curl_output_sink);
}

bool is_certificate_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

// Performs the transfer, and once more with the user's bundle when the chosen one rejected
// the server's certificate. `before_retry` resets what the first attempt may have stored.
template <typename Reset>
CURLcode perform_with_retry(CURL* curl, const HttpOptions& http, char* error_buffer,
                            Reset before_retry) {
  std::string chosen = find_ca_bundle(http);
  if (!chosen.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, chosen.c_str());
  CURLcode code = curl_easy_perform(curl);
  if (is_certificate_failure(code) && !http.ca_bundle.empty() && http.ca_bundle != chosen &&
      can_open(http.ca_bundle)) {
    before_retry();
    error_buffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_CAINFO, http.ca_bundle.c_str());
    code = curl_easy_perform(curl);
  }
  return code;
}

HttpResult finish(CURL* curl, CURLcode code, const char* error_buffer) {
  HttpResult result;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.http_status = status;
  result.succeeded = code == CURLE_OK;
  result.aborted = code == CURLE_ABORTED_BY_CALLBACK;
  result.range_error = code == CURLE_RANGE_ERROR;
  if (code != CURLE_OK)
    result.message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  return result;
}

}  // namespace

void init_http() {
  curl_global_init(CURL_GLOBAL_ALL);
  if (curl_output_sink == nullptr) curl_output_sink = fopen("/dev/null", "we");
}

std::string find_ca_bundle(const HttpOptions& http) {
  const char* from_env[] = {getenv("SSL_CERT_FILE"), getenv("CURL_CA_BUNDLE")};
  for (const char* value : from_env) {
    if (value != nullptr && can_open(value)) return value;
  }
  const char* system_paths[] = {"/etc/ssl/certs/ca-certificates.crt",
                                "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                                "/etc/ssl/cert.pem"};
  for (const char* path : system_paths) {
    if (can_open(path)) return path;
  }
  if (can_open(http.ca_bundle)) return http.ca_bundle;
  return "";
}

HttpResult http_get(const std::string& url, std::string& body, const HttpOptions& http,
                    long timeout_seconds, uint64_t max_size) {
  body.clear();
  BodySink sink;
  sink.write = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  sink.restart = [&body] { body.clear(); };
  return http_get_pieces(url, sink, http, timeout_seconds, max_size);
}

HttpResult http_get_pieces(const std::string& url, const BodySink& body, const HttpOptions& http,
                           long timeout_seconds, uint64_t max_size) {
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

  apply_shared_settings(curl, url, http, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDocumentConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_pieces);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  CURLcode code = perform_with_retry(curl, http, error_buffer, [&] {
    if (body.restart) body.restart();
    sink.received = 0;
    sink.too_large = false;
  });
  HttpResult result = finish(curl, code, error_buffer);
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
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.message = "cannot initialise libcurl";
    return result;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  FileSink sink;
  sink.out = &out;
  sink.buffer.reset(new char[kFileBufferSize]);
  sink.max_size = max_size;
  sink.written = progress.written;
  sink.size = out.size;
  if (sink.written != nullptr) sink.written->store(sink.size);
  DownloadProgressContext context{&progress, static_cast<int64_t>(offset)};

  apply_shared_settings(curl, url, http, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kDownloadStallSeconds);
  curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  // The curl program's receive buffer size: a sixth of the system calls of the 16 KiB default.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // Refuses an announced length that does not fit before any byte is written. Not on a resume:
  // a server that ignores the range announces the whole file, which must show as a range error.
  if (offset == 0 && max_size > 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_size - offset));
  if (progress.downloaded != nullptr) progress.downloaded->store(offset);

  // No rewind before the retry: a certificate failure comes before any body byte.
  CURLcode code = perform_with_retry(curl, http, error_buffer, [] {});
  result = finish(curl, code, error_buffer);
  if (sink.too_large || (max_size != 0 && code == CURLE_FILESIZE_EXCEEDED))
    result.message = "server sent more than the expected " + format_size(max_size);
  curl_easy_cleanup(curl);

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
  return result;
}
