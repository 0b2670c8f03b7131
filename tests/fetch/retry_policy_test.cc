/*
 * Checks when a failed transfer is tried again, how long the wait is, and when a download leaves a
 * mirror for its origin, using hand-built results and settings with no network. A result is first
 * sorted as transient or final, the wait then comes from the policy, the attempt number, any delay
 * the server gave and the time remaining, and a cancel flag can cut that wait short. Attempts
 * count the first try, so the first retry is attempt 2.
 */
#include "fetch/retry_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Status 0 stands for a transfer that got no HTTP answer; the message is filler that the checks
// here don't read.
HttpResult failed(TransferFailure failure, int64_t status = 0) {
  HttpResult r;
  r.failure = failure;
  r.http_status = status;
  r.message = "x";
  return r;
}

TEST(RetryPolicy, OnlyTransientFailuresAreTriedAgain) {
  const struct {
    TransferFailure failure;
    int64_t status;
    bool transient;
  } cases[] = {
      {TransferFailure::refused, 0, true},       {TransferFailure::reset, 200, true},
      {TransferFailure::timed_out, 0, true},     {TransferFailure::stalled, 200, true},
      {TransferFailure::cut_short, 200, true},   {TransferFailure::proxy_refused, 0, true},
      {TransferFailure::http_error, 408, true},  {TransferFailure::http_error, 429, true},
      {TransferFailure::http_error, 500, true},  {TransferFailure::http_error, 502, true},
      {TransferFailure::http_error, 503, true},  {TransferFailure::http_error, 504, true},
      {TransferFailure::http_error, 404, false}, {TransferFailure::http_error, 403, false},
      {TransferFailure::http_error, 401, false}, {TransferFailure::http_error, 501, false},
      {TransferFailure::proxy_auth, 407, false}, {TransferFailure::other, 0, false},
      {TransferFailure::none, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.transient, is_transient_failure(failed(c.failure, c.status)))
        << static_cast<int>(c.failure) << " " << c.status;
  }
  // A reset alone is transient, as the table shows, so this proves that the aborted flag overrides
  // the kind of failure.
  HttpResult cancelled = failed(TransferFailure::reset);
  cancelled.aborted = true;
  EXPECT_FALSE(is_transient_failure(cancelled));
  HttpResult disk_full = failed(TransferFailure::other);
  disk_full.write_error = 28;
  EXPECT_FALSE(is_transient_failure(disk_full));
}

// Attempt 2 waits from 1000 up to but not including 1250 ms, and attempt 5 from 8000 up to 10000.
// The jitter varies between calls, so the bounds are tried over 200 rounds.
TEST(RetryPolicy, WaitsDoubleWithLessThanAQuarterOfJitter) {
  RetryPolicy policy;
  policy.first_wait_ms = 1000;
  const long unlimited = kRetryLongestWaitSeconds * 1000;
  for (int round = 0; round < 200; ++round) {
    for (int attempt = 2; attempt <= 5; ++attempt) {
      const long base = 1000L << (attempt - 2);
      const long wait = retry_wait_ms(policy, attempt, -1, unlimited);
      EXPECT_GE(wait, base) << attempt;
      EXPECT_LT(wait, base + base / 4) << attempt;
    }
  }
  // Attempt 40 would double the first wait 38 times, so the result must stop exactly at the limit,
  // with no jitter on top.
  EXPECT_EQ(unlimited, retry_wait_ms(policy, 40, -1, unlimited));
}

// The server's delay is in seconds and the result in milliseconds: 3 gives 3000, but 5 with 1500
// ms remaining gives 1500. Zero is a real answer meaning no wait, unlike the -1 above, which
// leaves the doubling in force. A negative remainder also gives 0, never a negative wait.
TEST(RetryPolicy, RetryAfterWinsButIsBounded) {
  RetryPolicy policy;
  const long longest = kRetryLongestWaitSeconds * 1000;
  const struct {
    long retry_after;
    long remaining_ms;
    long wait_ms;
  } cases[] = {
      {0, longest, 0},         {3, longest, 3000}, {99999, longest, longest},
      {999999999, 2000, 2000}, {5, 1500, 1500},    {3, -10, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.wait_ms, retry_wait_ms(policy, 2, c.retry_after, c.remaining_ms)) << c.retry_after;
}

// The wait is shown in whole seconds, so 2400 ms reads as 2 s and 50 ms as 0 s. The status appears
// only for the HTTP error, not for the reset that came after a 200.
TEST(RetryPolicy, NoticeNamesTheFailureTheWaitAndTheAttempt) {
  EXPECT_EQ("connection reset; retrying in 2 s (attempt 2 of 4)",
            retry_notice(TransferFailure::reset, 200, 2400, 2, 4));
  EXPECT_EQ("server answered 503; retrying in 120 s (attempt 3 of 3)",
            retry_notice(TransferFailure::http_error, 503, 120000, 3, 3));
  EXPECT_EQ("transfer stalled; retrying in 0 s (attempt 2 of 2)",
            retry_notice(TransferFailure::stalled, 200, 50, 2, 2));
  FetchProgress progress;
  // Starting at -1 shows that the call itself writes 0 when no retry is recorded.
  int attempt = -1;
  EXPECT_EQ("", retry_notice_of(progress, attempt));
  EXPECT_EQ(0, attempt);
  progress.retry_failure = static_cast<int32_t>(TransferFailure::refused);
  progress.retry_wait_ms = 1000;
  progress.retry_attempts = 4;
  progress.retry_attempt = 2;
  EXPECT_EQ("connection refused; retrying in 1 s (attempt 2 of 4)",
            retry_notice_of(progress, attempt));
  EXPECT_EQ(2, attempt);
}

TEST(RetryPolicy, ACancelEndsTheWait) {
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(wait_before_retry(1, cancel));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  const auto began = std::chrono::steady_clock::now();
  // True means the wait ran its course, false that the cancel ended it. The join must follow
  // before the flag, captured by reference, goes out of scope.
  EXPECT_FALSE(wait_before_retry(600000, cancel));
  canceller.join();
  // Bounds a failure only: the wait was for ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// Retries count only the extra tries, so 3 retries become 4 attempts, and the default settings
// allow a single attempt.
TEST(RetryPolicy, FromTheTransferSettings) {
  HttpOptions http;
  EXPECT_EQ(1, retry_policy_of(http).attempts);
  http.retries = 3;
  http.retry_max_seconds = 9;
  http.retry_first_wait_ms = 5;
  const RetryPolicy policy = retry_policy_of(http);
  EXPECT_EQ(4, policy.attempts);
  EXPECT_EQ(9, policy.max_seconds);
  EXPECT_EQ(5, policy.first_wait_ms);
}

// Status 0 falls back only if the transfer was not aborted: a cancel must not start a second
// download from the origin. A 403 or 502 is still an answer, so it stays with the mirror.
TEST(MirrorFallback, OnlyA404OrNoAnswerSendsTheDownloadBackToTheOrigin) {
  struct Case {
    bool succeeded, aborted, range_error;
    int64_t status;
    bool falls_back;
  };
  const Case cases[] = {
      {false, false, false, 404, true},  {false, false, false, 0, true},
      {false, false, false, 403, false}, {false, false, false, 502, false},
      {false, false, false, 200, false}, {false, true, false, 0, false},
      {false, false, true, 200, false},  {true, false, false, 200, false},
  };
  for (const Case& c : cases) {
    HttpResult r;
    r.succeeded = c.succeeded;
    r.aborted = c.aborted;
    r.range_error = c.range_error;
    r.http_status = c.status;
    EXPECT_EQ(c.falls_back, source_unavailable(r)) << c.status << c.aborted << c.succeeded;
  }
}

}  // namespace
