#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mirror_rule.h"
#include "net/connection_share.h"
#include "net/netrc.h"
#include "net/timeouts.h"

// The settings every transfer takes and the result each gives back.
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
  // Set: transfers to one host reuse one connection (one transfer at a time, see ShareLease);
  // null: every transfer makes its own.
  std::shared_ptr<ConnectionShare> connection_share;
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
