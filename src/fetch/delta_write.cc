/*
 * Fills a delta update's target file with the blocks a plan found in local seed files, and lists
 * the byte ranges still to fetch. The blocks are walked in ascending order: each one is copied,
 * left where it already sits, or handed to a merger that joins neighbouring gaps into fewer
 * ranges. All reads and writes give explicit offsets, so no descriptor's file position matters.
 * The caller's list of missing ranges is set only on success, though a failed or cancelled run may
 * already have written blocks.
 */
#include "fetch/delta_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr size_t kCopyChunk = 1u << 20;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Ranges of the target in ascending order, joined when less than `gap` apart.
struct RangeMerger {
  uint64_t gap;
  std::vector<ByteRange>& out;
  bool open = false;
  uint64_t begin = 0, end = 0;

  void add(uint64_t offset, uint64_t length) {
    // Offsets must arrive in ascending order, since the unsigned subtraction would wrap otherwise.
    // With a gap of 4096, ranges 0-4096 and 8192-12288 become one range of 12288 bytes, so the
    // good bytes between them are fetched again.
    if (open && offset - end <= gap) {
      end = offset + length;
      return;
    }
    finish();
    open = true;
    begin = offset;
    end = offset + length;
  }
  // The last range stays open until this is called, so it must follow the final add.
  void finish() {
    if (open) out.push_back({begin, end - begin});
    open = false;
  }
};

bool copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t length,
                uint8_t* buf, const DeltaScanHooks& hooks, std::string& error) {
  while (length > 0) {
    if (hooks.cancel && hooks.cancel->load()) {
      error = "cancelled";
      return false;
    }
    const size_t n = size_t(std::min<uint64_t>(length, kCopyChunk));
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(from, buf + got, n - got, off_t(from_offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error = system_error("cannot read a seed file");
        return false;
      }
      if (r == 0) break;
      got += size_t(r);
    }
    // A block that runs past the seed's end still matches when its tail is zeros, and the buffer
    // holds bytes of the previous chunk.
    std::memset(buf + got, 0, n - got);  // past the end of a seed it reads zeros
    for (size_t put = 0; put < n;) {
      const ssize_t w = pwrite(to, buf + put, n - put, off_t(to_offset + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = system_error("cannot write the target file");
        return false;
      }
      put += size_t(w);
    }
    if (hooks.scanned) hooks.scanned->fetch_add(n);
    length -= n;
    from_offset += n;
    to_offset += n;
  }
  return true;
}

}  // namespace

std::vector<ByteRange> delta_missing_ranges(const ZsyncControl& control, const DeltaPlan& plan,
                                            uint64_t gap) {
  std::vector<ByteRange> ranges;
  RangeMerger merger{gap, ranges};
  for (uint64_t id = 0; id < control.blocks && id < plan.source.size(); ++id) {
    if (plan.source[id] != kDeltaMissing) continue;
    const uint64_t place = id * control.block_size;
    // The last block may be short: with 4096-byte blocks and a length of 10000, block 2 starts at
    // 8192 and has 1808 bytes.
    merger.add(place, std::min<uint64_t>(control.block_size, control.length - place));
  }
  merger.finish();
  return ranges;
}

bool write_matched_blocks(const ZsyncControl& control, const DeltaPlan& plan,
                          const std::vector<int>& seed_fds, int target_fd, uint64_t gap,
                          std::vector<ByteRange>& missing, std::string& error,
                          const DeltaScanHooks& hooks) {
  if (plan.source.size() != control.blocks) {
    error = "delta plan does not fit the control file";
    return false;
  }
  struct stat target {};
  if (fstat(target_fd, &target) != 0) {
    error = system_error("cannot write the target file");
    return false;
  }
  std::vector<bool> is_target(seed_fds.size(), false);
  for (size_t i = 0; i < seed_fds.size(); ++i) {
    struct stat st {};
    if (fstat(seed_fds[i], &st) != 0) {
      error = system_error("cannot read a seed file");
      return false;
    }
    // Device and inode identify the file, so a second descriptor opened on the target is
    // recognised too.
    is_target[i] = st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  }
  const uint64_t target_size = uint64_t(target.st_size);
  const uint64_t bs = control.block_size;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyChunk]);
  std::vector<ByteRange> ranges;
  RangeMerger merger{gap, ranges};
  for (uint64_t id = 0; id < control.blocks;) {
    const uint64_t place = id * bs;
    const uint64_t len = std::min<uint64_t>(bs, control.length - place);
    const uint64_t src = plan.source[id];
    const uint64_t seed = delta_seed_of(src);
    if (src == kDeltaMissing || seed >= seed_fds.size()) {
      merger.add(place, len);
      ++id;
      continue;
    }
    const uint64_t offset = delta_offset_of(src);
    if (is_target[seed] && offset != place) {
      // Copying within the target could overwrite the source of a later copy.
      merger.add(place, len);
      ++id;
      continue;
    }
    // A block that reaches past the target's current end goes on to the copy, which writes its
    // zero tail and extends the file.
    if (is_target[seed] && place + len <= target_size) {
      ++id;  // already in place
      continue;
    }
    uint64_t n = 1;
    // Blocks that follow each other in the same seed are copied as one run, which stops growing
    // once it reaches 64 MiB.
    while (id + n < control.blocks && plan.source[id + n] == src + n * bs &&
           n * bs < 64 * kCopyChunk)
      ++n;
    const uint64_t run = std::min<uint64_t>(n * bs, control.length - place);
    if (!copy_range(seed_fds[seed], offset, target_fd, place, run, buf.get(), hooks, error))
      return false;
    id += n;
  }
  merger.finish();
  // The copies never write past the control file's length, so the size taken at the start still
  // tells whether a tail must be cut.
  if (target_size > control.length && ftruncate(target_fd, off_t(control.length)) != 0) {
    error = system_error("cannot write the target file");
    return false;
  }
  missing = std::move(ranges);
  return true;
}
