/*
 * Decides whether a failed transfer is worth another attempt, how long to wait first and what the
 * user is told. transfer_with_retries drives it: it runs the caller's transfer, classifies the
 * result, computes a wait, announces it and sleeps until the wait ends or the stop flag is set. An
 * observer learns of a retry through the atomics of FetchProgress, where the attempt number is
 * written last and read first.
 */
#include "fetch/retry_policy.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// How often a wait looks at the cancel flag: a Ctrl-C ends it without a noticeable delay.
constexpr auto kCancelPollPeriod = std::chrono::milliseconds(10);

bool transient_status(int64_t status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

}  // namespace

// Negative options count as zero, so there is always at least one attempt: 3 retries give 4
// attempts, -1 gives 1.
RetryPolicy retry_policy_of(const HttpOptions& http) {
  RetryPolicy policy;
  policy.attempts = 1 + std::max(0, http.retries);
  policy.max_seconds = std::max(0L, http.retry_max_seconds);
  policy.first_wait_ms = std::max(0L, http.retry_first_wait_ms);
  return policy;
}

bool is_transient_failure(const HttpResult& r) {
  if (r.succeeded || r.aborted || r.write_error != 0) return false;
  switch (r.failure) {
    case TransferFailure::refused:
    case TransferFailure::reset:
    case TransferFailure::timed_out:
    case TransferFailure::stalled:
    case TransferFailure::cut_short:
    case TransferFailure::proxy_refused:
      return true;
    case TransferFailure::http_error:
      return transient_status(r.http_status);
    default:
      return false;
  }
}

long retry_wait_ms(RetryPolicy& policy, int attempt, long retry_after_seconds, long remaining_ms) {
  const long longest = kRetryLongestWaitSeconds * 1000;
  long wait = 0;
  if (retry_after_seconds >= 0) {
    // Compared in seconds before multiplying, so a huge Retry-After cannot overflow.
    wait = retry_after_seconds >= longest / 1000 ? longest : retry_after_seconds * 1000;
  } else {
    // Attempt 2 waits the first wait undoubled, attempt 4 four times it; the cap of 20 keeps the
    // shift count in range however many attempts are allowed.
    const int doublings = std::min(attempt - 2, 20);
    const long base = std::min<long>(longest, policy.first_wait_ms << std::max(0, doublings));
    // With a base of 1000 ms the extra is 0 to 249 ms; a base under 8 ms gets none.
    std::uniform_int_distribution<long> extra(0, std::max(0L, base / 4 - 1));
    wait = std::min(longest, base + extra(policy.jitter));
  }
  // The time left cuts a server's Retry-After short as well.
  return std::max(0L, std::min(wait, remaining_ms));
}

bool wait_before_retry(long ms, const std::atomic<bool>& cancel) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The flag is looked at before the clock, so a cancel already set wins even over a wait of 0 ms.
  while (!cancel.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kCancelPollPeriod));
  }
  return false;
}

std::string failure_words(TransferFailure failure, int64_t http_status) {
  switch (failure) {
    case TransferFailure::refused:
      return "connection refused";
    case TransferFailure::reset:
      return "connection reset";
    case TransferFailure::timed_out:
      return "timed out";
    case TransferFailure::stalled:
      return "transfer stalled";
    case TransferFailure::cut_short:
      return "transfer cut short";
    case TransferFailure::http_error:
      return "server answered " + std::to_string(http_status);
    case TransferFailure::proxy_refused:
      return "proxy refused the connection";
    default:
      return "transfer failed";
  }
}

std::string retry_notice(TransferFailure failure, int64_t http_status, long wait_ms, int attempt,
                         int attempts) {
  // Whole seconds, the jitter's fraction left out: the waits read 1, 2, 4, 8 s.
  const long seconds = wait_ms / 1000;
  return failure_words(failure, http_status) + "; retrying in " + std::to_string(seconds) +
         " s (attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + ")";
}

std::string retry_notice_of(const FetchProgress& progress, int& attempt) {
  attempt = progress.retry_attempt.load(std::memory_order_acquire);
  if (attempt == 0) return std::string();
  return retry_notice(
      static_cast<TransferFailure>(progress.retry_failure.load()), progress.retry_status.load(),
      static_cast<long>(progress.retry_wait_ms.load()), attempt, progress.retry_attempts.load());
}

bool source_unavailable(const HttpResult& r) {
  // Ruled out first, since the status test alone would take a cancelled transfer that has no
  // status for a source that cannot be reached.
  if (r.succeeded || r.aborted || r.range_error) return false;
  return r.http_status == 404 || r.http_status == 0;
}

HttpResult transfer_with_retries(const HttpOptions& http, const RetryWatch& watch,
                                 const std::function<HttpResult(int attempt)>& transfer) {
  RetryPolicy policy = retry_policy_of(http);
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    HttpResult r = transfer(attempt);
    // A source that cannot be reached is not tried again: the next one is the better retry.
    if (watch.other_source && source_unavailable(r)) return r;
    long remaining_ms = kRetryLongestWaitSeconds * 1000;
    if (policy.max_seconds > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
      // Time spent transferring counts too, and the result may be negative. With a limit of 60 s
      // and 59.5 s spent, the next wait is cut to at most 500 ms, and a failure after it ends the
      // loop.
      remaining_ms = policy.max_seconds * 1000 - static_cast<long>(spent);
    }
    // An answer that is not the range asked for would come again: it ends the loop too.
    const bool last = !is_transient_failure(r) || r.range_error || attempt >= policy.attempts;
    if (last || remaining_ms <= 0) {
      // A success and a cancel also leave here, with their message untouched.
      if (attempt > 1 && !r.succeeded && !r.aborted)
        r.message += " (after " + std::to_string(attempt) + " attempts)";
      return r;
    }
    const long wait_ms = retry_wait_ms(policy, attempt + 1, r.retry_after_seconds, remaining_ms);
    if (watch.announce) watch.announce(r, wait_ms, attempt + 1, policy.attempts);
    // Stands in for a missing stop flag, so the wait then runs to its end.
    static const std::atomic<bool> never{false};
    if (!wait_before_retry(wait_ms, watch.stop ? *watch.stop : never)) {
      // The last failure's details stay in the result, but `aborted` lets a caller such as the
      // segmented download treat it as a stop and not as a failure to report.
      r.aborted = true;
      return r;
    }
  }
}

void announce_retry(FetchProgress& progress, const HttpResult& r, long wait_ms, int attempt,
                    int attempts) {
  // The observer reads the other fields once it sees the attempt change.
  progress.retry_failure.store(static_cast<int32_t>(r.failure));
  progress.retry_status.store(r.http_status);
  progress.retry_wait_ms.store(wait_ms);
  progress.retry_attempts.store(attempts);
  progress.retry_attempt.store(attempt, std::memory_order_release);
}
