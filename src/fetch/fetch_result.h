#pragma once

#include <cstdint>
#include <string>

#include "base/exit_code.h"
#include "fetch/fetch_progress.h"
#include "net/transfer_progress.h"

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

FetchResult fail(FetchCode code, std::string message);
FetchResult cancelled();

// A failed write of the download's files: a disk-space failure when `error_code` says the disk
// is full, any other failure otherwise.
FetchResult write_failed(int error_code, std::string message);

// The counters a transfer reports into, from the fetch's progress.
TransferProgress transfer_of(FetchProgress& progress);
