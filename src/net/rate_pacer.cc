/*
 * Slows a transfer by sleeping in the thread that reports its bytes. The due time comes from the
 * running total since the start, so a late block is made up for by shorter waits afterwards:
 * 500000 bytes at 1000000 per second are due half a second after the start.
 */
#include "net/rate_pacer.h"

#include <algorithm>
#include <thread>

namespace {

constexpr auto kLongestSleep = std::chrono::milliseconds(20);
// libcurl accepts no smaller receive buffer.
constexpr long kSmallestBuffer = 1024;

}  // namespace

void pace(RatePacer& pacer, uint64_t n, const std::atomic<bool>* cancel) {
  if (pacer.bytes_per_second == 0) return;
  pacer.received += n;
  const auto due =
      pacer.started +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(pacer.received) / static_cast<double>(pacer.bytes_per_second)));
  for (auto now = std::chrono::steady_clock::now(); now < due;
       now = std::chrono::steady_clock::now()) {
    if (cancel != nullptr && cancel->load()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(due - now, kLongestSleep));
  }
}

long receive_buffer_for(uint64_t rate, long usual) {
  if (rate == 0) return usual;
  // 50000 bytes per second gives 5000; 5000 gives 500, raised to 1024. `usual` must be at least
  // 1024, as std::clamp needs ordered bounds.
  return static_cast<long>(std::clamp<uint64_t>(rate / 10, static_cast<uint64_t>(kSmallestBuffer),
                                                static_cast<uint64_t>(usual)));
}
