#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fetch/zsync_control.h"

// Marks a target block that no seed holds.
constexpr uint64_t kDeltaMissing = ~uint64_t(0);

// Where each block of the target can be copied from.
struct DeltaPlan {
  // Per target block: kDeltaMissing, or (seed index << 56) | offset in that seed.
  std::vector<uint64_t> source;
  uint64_t matched_blocks = 0;
  // Seeds whose scan stopped early because candidates kept failing the strong checksum.
  uint32_t seeds_cut_short = 0;
};

// Optional hooks of a scan or a copy: `scanned` grows by the seed bytes read, a set `cancel`
// stops it.
struct DeltaScanHooks {
  std::atomic<uint64_t>* scanned = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

inline uint64_t delta_seed_of(uint64_t source) { return source >> 56; }
inline uint64_t delta_offset_of(uint64_t source) { return source & ((uint64_t(1) << 56) - 1); }

// Scans each seed (open for reading, at most 255) with the rolling checksum and confirms each
// candidate with the strong one. A seed that cannot be read fails the scan; a cancel returns
// false with "cancelled".
bool plan_delta(const ZsyncControl& control, const std::vector<int>& seed_fds, DeltaPlan& plan,
                std::string& error, const DeltaScanHooks& hooks = {});

// plan_delta with each large seed cut into up to `threads` slices at block boundaries, each
// scanned on a thread of its own with its own table; the first seed, then the first slice, that
// holds a block supplies it. A slice's cut short scan counts in `seeds_cut_short`.
bool plan_delta_in_slices(const ZsyncControl& control, const std::vector<int>& seed_fds,
                          DeltaPlan& plan, std::string& error, unsigned threads,
                          const DeltaScanHooks& hooks = {});
