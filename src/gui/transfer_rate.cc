/*
 * Estimates a transfer's speed over a sliding window of samples and words the time left.
 */
#include "gui/transfer_rate.h"

namespace {

constexpr double kWindowSeconds = 5.0;
constexpr double kMinimumSpan = 0.4;

}  // namespace

double sample_rate(TransferRate& rate, double seconds, uint64_t bytes) {
  auto& samples = rate.samples;
  // A smaller count would make the unsigned subtraction below wrap.
  if (!samples.empty() && bytes < samples.back().bytes) samples.clear();
  samples.push_back({seconds, bytes});
  while (samples.size() > 2 && seconds - samples[1].seconds >= kWindowSeconds) samples.pop_front();
  // The front is now the newest sample at least 5 s old, if there is one: with samples at 0, 2, 6
  // and 7 s, the one at 0 goes and the span is 5.
  const double span = seconds - samples.front().seconds;
  if (span < kMinimumSpan) return 0;
  return static_cast<double>(bytes - samples.front().bytes) / span;
}

std::string time_left_text(uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s left";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s left";
  }
  if (seconds < 100 * 3600) {
    // 7500 s gives 2 h and 125 % 60 = 5 min.
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min left";
  }
  return std::string();
}
