#pragma once

#include <cstdint>
#include <string>

#include "base/exit_code.h"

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
  // Image bytes this fetch transferred, and whether a delta update reused the rest.
  uint64_t fetched_bytes = 0;
  bool delta = false;
  // A line for the user even on success: the mirror was passed by for the origin.
  std::string notice;
  // Installed, but a flush after the commit failed: it may not survive a power cut.
  std::string warning;
};

// The exit code of the fetch command for a download outcome.
ExitCode fetch_code_to_exit(FetchCode code);
