#pragma once

#include <atomic>
#include <cstdint>

enum class FetchPhase : int32_t {
  idle = 0,
  checking = 1,
  downloading = 2,
  verifying = 3,
};

// Shared between one download worker and one observer; every field has a single writer.
struct FetchProgress {
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
  std::atomic<FetchPhase> phase{FetchPhase::idle};
};
