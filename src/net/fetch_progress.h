#pragma once

#include <atomic>
#include <cstdint>
#include <string>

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

enum class FetchCode : int32_t {
  done = 0,
  network_error = 1,
  checksum_mismatch = 2,
  no_space = 3,
  cancelled = 4,
  failed = 5,
};

struct FetchResult {
  FetchCode code = FetchCode::done;
  std::string message;
  bool saved_state_reset = false;
};

// The exit code of the fetch command for a download outcome.
int fetch_code_to_exit(FetchCode code);
