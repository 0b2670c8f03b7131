#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fetch/delta_match.h"
#include "fetch/zsync_control.h"
#include "net/byte_range.h"

// The target ranges of the blocks `plan` lacks, clipped to the target's length; ranges closer
// than `gap` bytes are merged.
std::vector<ByteRange> delta_missing_ranges(const ZsyncControl& control, const DeltaPlan& plan,
                                            uint64_t gap);

// Copies every matched block from its seed into `target_fd` at its place and sets `missing` to
// the ranges still to fetch (merged as delta_missing_ranges does). A seed that is the target
// file itself only counts where a block already sits at its own place (so list it first among
// the seeds); a target longer than the control file's Length is cut to it, a shorter one reaches
// it once the missing ranges are written. A cancel returns false with "cancelled".
bool write_matched_blocks(const ZsyncControl& control, const DeltaPlan& plan,
                          const std::vector<int>& seed_fds, int target_fd, uint64_t gap,
                          std::vector<ByteRange>& missing, std::string& error,
                          const DeltaScanHooks& hooks = {});
