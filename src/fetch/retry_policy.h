#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "fetch/fetch_progress.h"
#include "net/http.h"

// When a failed image transfer is tried again, and how long the launcher waits before it does.
struct RetryPolicy {
  int attempts = 1;      // the first attempt and its retries
  long max_seconds = 0;  // from the first attempt on; 0: no limit
  long first_wait_ms = 1000;
  std::minstd_rand jitter{std::random_device{}()};
};

RetryPolicy retry_policy_of(const HttpOptions& http);

// True when `r` failed for a reason that may pass: no connection, a reset, a timeout or stall,
// a body cut short, or HTTP 408, 429, 500, 502, 503, 504. A cancel, a refused write, a 404, a
// certificate or a size failure never is.
bool is_transient_failure(const HttpResult& r);

// The milliseconds to wait before attempt `attempt` (2 for the first retry): doubling from
// the first wait with less than a quarter more at random, or the server's Retry-After when it
// gives one; never longer than kRetryLongestWaitSeconds nor than `remaining_ms`.
long retry_wait_ms(RetryPolicy& policy, int attempt, long retry_after_seconds, long remaining_ms);

// Waits `ms` milliseconds, looking at `cancel` every few milliseconds; false when it was set.
bool wait_before_retry(long ms, const std::atomic<bool>& cancel);

// The few words naming a transient failure: "connection reset", "server answered 503".
std::string failure_words(TransferFailure failure, int64_t http_status);

// The one line about a retry: "connection reset; retrying in 2 s (attempt 2 of 4)".
std::string retry_notice(TransferFailure failure, int64_t http_status, long wait_ms, int attempt,
                         int attempts);

// The notice for the retry `progress` last announced, and its attempt; empty when none yet.
std::string retry_notice_of(const FetchProgress& progress, int& attempt);

// True when a source's failed transfer is worth one more from the next source: 404, or no
// answer.
bool source_unavailable(const HttpResult& r);

// Who hears of a retry, and what ends the wait before it.
struct RetryWatch {
  const std::atomic<bool>* stop = nullptr;  // set: the wait ends and the result is `aborted`
  // Told of attempt `attempt` of `attempts` before the wait of `wait_ms` for it; may be empty.
  std::function<void(const HttpResult& r, long wait_ms, int attempt, int attempts)> announce;
  bool other_source = false;  // another source follows: one without the image is not asked again
};

// The one retry loop of every download: runs `transfer` (handed the attempt, 1 for the first)
// until it succeeds or fails for good, waiting between attempts as `http` says and as the
// server's Retry-After asks. A failure after several attempts says how many in its message.
HttpResult transfer_with_retries(const HttpOptions& http, const RetryWatch& watch,
                                 const std::function<HttpResult(int attempt)>& transfer);

// Tells the observer of `progress` that attempt `attempt` of `attempts` follows after `wait_ms`.
void announce_retry(FetchProgress& progress, const HttpResult& r, long wait_ms, int attempt,
                    int attempts);
