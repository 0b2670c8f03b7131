/*
 * Parses the input as a zsync control file and, when it is accepted, checks that its fields agree
 * with each other and with the input size. For at most 4096 blocks, the input then serves as its
 * own seed: the matcher plans a delta over it, and the plan and the ranges left to fetch are
 * checked against the control data.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "fetch/delta_assemble.h"
#include "fetch/delta_match.h"
#include "fetch/zsync_control.h"
#include "fuzz_support.h"

namespace {

void check_control(const ZsyncControl& c, size_t input_size) {
  fuzz_check(input_size <= kZsyncControlMaxSize, "only a capped file parses");
  // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1536 & 1535 is
  // 1024.
  fuzz_check(
      c.block_size >= 512 && c.block_size <= (1u << 20) && (c.block_size & (c.block_size - 1)) == 0,
      "the block size is a power of two in range");
  fuzz_check(c.length > 0, "the length is not 0");
  // Rounds up, so that a short last block counts: length 1025 with blocks of 512 gives 1536 / 512
  // = 3.
  fuzz_check(c.blocks == (c.length + c.block_size - 1) / c.block_size, "blocks cover the length");
  fuzz_check(c.seq_matches >= 1 && c.seq_matches <= 2 && c.rsum_bytes >= 1 && c.rsum_bytes <= 4 &&
                 c.checksum_bytes >= 3 && c.checksum_bytes <= 16,
             "hash lengths are in range");
  fuzz_check(c.rsums.size() == c.blocks && c.checksums.size() == c.blocks * c.checksum_bytes,
             "one checksum per block");
  fuzz_check(c.blocks * (c.rsum_bytes + c.checksum_bytes) < input_size,
             "the checksums came from the input");
  const uint32_t mask = zsync_rsum_mask(c.rsum_bytes);
  for (uint32_t r : c.rsums) fuzz_check((r & ~mask) == 0, "a rolling sum keeps only its bytes");
}

// Scans the input itself as a seed, so that hostile checksums meet the matcher too.
void check_plan(const ZsyncControl& c, const uint8_t* data, size_t size) {
  const int fd = memfd_create("seed", MFD_CLOEXEC);
  // Failing to create or fill the memory file says nothing about the matcher, so the plan check is
  // skipped instead of reported.
  if (fd < 0) return;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return;
  }
  DeltaPlan plan;
  std::string error;
  fuzz_check(plan_delta(c, {fd}, plan, error), "a readable seed scans");
  fuzz_check(plan.source.size() == c.blocks, "the plan has one entry per block");
  uint64_t matched = 0;
  for (uint64_t s : plan.source) {
    // The missing marker must be skipped before a source is split into seed and offset. For the
    // others, a 700-byte seed with blocks of 512 and seq_matches 2 allows offsets below 700 + 512
    // = 1212; with seq_matches 1 the limit is 700.
    if (s == kDeltaMissing) continue;
    ++matched;
    // The second block of a pair may lie in the zeros that pad the end of a seed.
    fuzz_check(delta_seed_of(s) == 0 &&
                   delta_offset_of(s) < size + uint64_t(c.seq_matches - 1) * c.block_size,
               "a source lies in the seed or its padding");
  }
  fuzz_check(matched == plan.matched_blocks, "matched blocks are counted");
  uint64_t end = 0;
  for (const ByteRange& r : delta_ranges_to_fetch(c, plan, {false}, c.block_size)) {
    fuzz_check(r.length > 0 && r.offset >= end && r.offset + r.length <= c.length,
               "missing ranges are ordered, apart and inside the length");
    end = r.offset + r.length;
  }
  close(fd);
}

}  // namespace

// A control file either parses into consistent checksums or is refused with a message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_input(data, size);
  ZsyncControl c;
  std::string error;
  if (!parse_zsync_control(text, c, error)) {
    fuzz_check(!error.empty(), "a refusal says why");
    return 0;
  }
  check_control(c, size);
  if (c.blocks <= 4096) check_plan(c, data, size);
  return 0;
}
