#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "fetch/delta_match.h"
#include "fetch/zsync_control.h"
#include "net/byte_range.h"
#include "store/partial_file.h"

// The ranges of the target that no seed supplies under `plan`, merged within `gap`, clipped to
// the control file's Length. A seed marked in `is_target` (the target itself) counts only
// where a block already sits at its own place.
std::vector<ByteRange> delta_ranges_to_fetch(const ZsyncControl& control, const DeltaPlan& plan,
                                             const std::vector<bool>& is_target, uint64_t gap);

// Copies every block `plan` takes from a seed into `target` at its place, in target order,
// moving `copied_up_to` on behind it. Blocks of `is_target` seeds at their own place stay.
// False with `error` on a failed read or write (a failed write's errno in `write_errno`), or
// when `stop` or `cancel` is set ("cancelled").
bool copy_seed_blocks(const ZsyncControl& control, const DeltaPlan& plan,
                      const std::vector<int>& seed_fds, const std::vector<bool>& is_target,
                      const PartialFile& target, std::atomic<uint64_t>& copied_up_to,
                      const std::atomic<bool>& stop, const std::atomic<bool>& cancel,
                      std::string& error, int& write_errno);

// The SHA-256 of a target file that fills out of order: a thread hashes it from byte 0 up to
// the lower of two marks, the copy's and the fetch's, as both move on.
struct AssemblyHash {
  std::atomic<uint64_t> copied_up_to{0};
  std::atomic<uint64_t> fetched_up_to{0};
  std::atomic<bool> stop{false};
  uint64_t length = 0;
  int fd = -1;
  const std::atomic<bool>* cancel = nullptr;
  // When set, follows the bytes hashed as they grow; the caller may set it at any time.
  std::atomic<std::atomic<uint64_t>*> counter{nullptr};
  Sha256 sha;           // the thread's own until joined
  uint64_t hashed = 0;  // likewise
  bool read_failed = false;
  std::mutex mutex;
  std::condition_variable moved;
  std::thread thread;
  ~AssemblyHash();
};

// Starts the thread over `fd` (kept open by the caller) for a target of `length` bytes; a set
// `cancel` stops it.
void start_assembly_hash(AssemblyHash& hash, int fd, uint64_t length,
                         const std::atomic<bool>& cancel);
// Wakes the thread after a mark moved.
void notify_assembly_hash(AssemblyHash& hash);
// Lets the thread hash to the end, joins it and returns the digest in `hex`; false when a read
// failed or on cancel.
bool finish_assembly_hash(AssemblyHash& hash, std::string& hex);
