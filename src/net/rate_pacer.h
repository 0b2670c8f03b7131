#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Keeps a download at or below a rate by holding the receiving thread: libcurl's own limit
// averages over seconds and lets a short or a fast transfer run ahead of it.
struct RatePacer {
  uint64_t bytes_per_second = 0;  // 0: no limit
  uint64_t received = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Counts `n` more bytes and waits until they are due at the pacer's rate, looking at `cancel`
// (may be null) every few milliseconds so that a cancel is not held up.
void pace(RatePacer& pacer, uint64_t n, const std::atomic<bool>* cancel);

// The receive buffer for `rate`: about a tenth of a second of it, so each wait stays short.
long receive_buffer_for(uint64_t rate, long usual);
