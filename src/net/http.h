#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mirror_rule.h"
#include "net/netrc.h"
#include "net/timeouts.h"
#include "net/transfer_progress.h"

struct HttpOptions {
  std::string ca_bundle;
  std::string user_agent = "wrenhollow-emulator-launcher";
  // Only image downloads go to a mirror; every document still comes from the origin.
  std::vector<MirrorRule> mirrors;
  // Image downloads: further attempts after a transient failure, and the most seconds from the
  // first attempt on that retrying may take (0: no limit). The transfer itself never retries.
  int retries = 0;
  long retry_max_seconds = 0;
  long retry_first_wait_ms = kRetryFirstWaitMilliseconds;
  // Image downloads: the most bytes per second to receive, 0 for no limit; the stall rule.
  uint64_t max_receive_rate = 0;
  long stall_bytes_per_second = kStallBytesPerSecond;
  long stall_seconds = kStallSeconds;
  // Image downloads of a known size: the most connections to fetch segments over; 0 chooses by
  // the size.
  int connections = 0;
  // Credentials for a URL that carries none, as libcurl's optional netrc mode finds them.
  std::vector<NetrcMachine> netrc;
  // Set: receives each request line and response status line, credentials masked.
  std::function<void(const std::string&)> trace;
};

// Why a transfer failed, as far as it matters for trying again.
enum class TransferFailure : int32_t {
  none = 0,
  refused = 1,     // nothing accepted the connection
  reset = 2,       // the peer reset the connection
  timed_out = 3,   // connecting or a document's whole transfer took too long
  stalled = 4,     // fewer bytes per second than the stall rule allows, for too long
  cut_short = 5,   // the body ended before its announced length
  http_error = 6,  // an HTTP status of 400 or more, in `http_status`
  proxy_refused = 7,
  proxy_auth = 8,  // the proxy answered 407
  other = 9,
};

struct HttpResult {
  bool succeeded = false;
  bool aborted = false;
  bool range_error = false;
  bool too_large = false;  // the body went past `max_size`
  int write_error = 0;     // errno of a write the sink refused; 0 when every write was taken
  int64_t http_status = 0;
  TransferFailure failure = TransferFailure::none;
  long retry_after_seconds = -1;  // the last answer's Retry-After, -1 when it sent none
  std::string message;
};

// libcurl's process-wide initialisation, done by the first transfer so that a run without one
// never pays for it; safe from any thread, as libcurl's own is since 7.84.
void init_http();

// The CA bundle to give libcurl, or empty to keep its built-in default.
std::string find_ca_bundle(const HttpOptions& http);

// Fetches a small document into `body`; bounded by `timeout_seconds` and a size cap of 64 MiB,
// or `max_size` when that is not 0 and lower.
// A set `cancel` stops it with `aborted`.
HttpResult http_get(const std::string& url, std::string& body, const HttpOptions& http,
                    long timeout_seconds, uint64_t max_size = 0,
                    const std::atomic<bool>* cancel = nullptr);

// Receives a document's body in pieces as it arrives, never holding it whole.
struct BodySink {
  std::function<bool(const char* data, size_t size)> write;  // false stops the transfer
  std::function<void()> restart;  // the transfer starts over from its first byte
};

// As http_get, handing the body to `sink` piece by piece; the size cap applies the same way.
HttpResult http_get_pieces(const std::string& url, const BodySink& sink, const HttpOptions& http,
                           long timeout_seconds, uint64_t max_size = 0,
                           const std::atomic<bool>* cancel = nullptr);

// Where a download's body goes, opened and owned by the caller.
struct DownloadSink {
  uint64_t size = 0;  // bytes the destination holds before the transfer
  // Stores all of `size` bytes; false with `error` set to an errno value when it cannot.
  std::function<bool(const char* data, size_t size, int& error)> append;
};

// Streams `url` into `sink`, asking for the bytes from `offset` on when it is not 0; a partial
// answer whose Content-Range starts elsewhere is a `range_error` before any byte is stored.
// `max_size`, when not 0, is the most the destination may hold; a server that sends more fails the
// transfer. A write the sink refuses fails the transfer with `write_error`; when that happens
// only after the body has arrived, `message` is left empty for the sink's owner to name.
HttpResult http_download(const std::string& url, const DownloadSink& sink, uint64_t offset,
                         const TransferProgress& progress, const HttpOptions& http,
                         uint64_t max_size = 0);
