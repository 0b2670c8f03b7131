#pragma once

#include <atomic>
#include <cstdint>

// Where a download reports to the thread that watches it, and learns of a cancel request. The
// counters belong to the caller; any pointer may be null.
struct TransferProgress {
  std::atomic<uint64_t>* downloaded = nullptr;  // bytes in the file: resume offset plus received
  std::atomic<uint64_t>* total = nullptr;       // offset plus the announced length, once announced
  const std::atomic<bool>* cancel = nullptr;    // set: the transfer stops at the next report
  std::atomic<uint64_t>* written = nullptr;     // bytes the file holds so far, its own writes done
};
