#include "fetch/delta_assemble.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

namespace {

// Also the size of each `buf` that copy_run and hash_up_to are handed; a smaller buffer would
// overflow.
constexpr size_t kChunk = 1u << 20;
// As for a whole download: write-back starts every 32 MiB, so the final flush waits for the
// tail only.
constexpr uint64_t kWriteBehindStep = 32u << 20;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Copies in the kernel where it can; the bytes past a seed's end read as zeros, as the scan
// saw them.
bool copy_run(int from, uint64_t from_at, const PartialFile& to, uint64_t to_at, uint64_t length,
              uint8_t* buf, const std::atomic<bool>& stop, const std::atomic<bool>& cancel,
              std::string& error, int& write_errno) {
  bool kernel = true;
  while (length > 0) {
    if (stop.load() || cancel.load()) {
      error = "cancelled";
      return false;
    }
    const size_t n = size_t(std::min<uint64_t>(length, kChunk));
    size_t got = 0;
    if (kernel) {
      const long r = copy_into_partial_file(to, to_at, from, from_at, n);
      if (r > 0) {
        from_at += uint64_t(r);
        to_at += uint64_t(r);
        length -= uint64_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // A full disk is not worth the plain copy's second try.
      if (r < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        write_errno = errno;
        error = system_error("cannot write the target file");
        return false;
      }
      // EXDEV, ENOSYS, EINVAL and the like: the plain copy from here on; 0: the seed ended.
      if (r < 0) {
        kernel = false;
        continue;
      }
    }
    while (got < n) {
      const ssize_t r = pread(from, buf + got, n - got, off_t(from_at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error = system_error("cannot read a seed file");
        return false;
      }
      if (r == 0) break;
      got += size_t(r);
    }
    std::memset(buf + got, 0, n - got);
    if (!write_partial_file_at(to, to_at, reinterpret_cast<const char*>(buf), n, write_errno)) {
      error = std::string("cannot write the target file: ") + std::strerror(write_errno);
      return false;
    }
    from_at += n;
    to_at += n;
    length -= n;
  }
  return true;
}

// The bytes that `plan` takes from a seed for block `id`, or false when the block is fetched.
bool seed_supplies(const DeltaPlan& plan, const std::vector<bool>& is_target, uint64_t id,
                   uint64_t place) {
  const uint64_t src = plan.source[id];
  // The bound also rejects a plan that names a seed the caller did not pass, so later indexing by
  // seed stays in range.
  if (src == kDeltaMissing || delta_seed_of(src) >= is_target.size()) return false;
  // Copying within the target could overwrite the source of a later copy.
  return !is_target[delta_seed_of(src)] || delta_offset_of(src) == place;
}

bool stopped(const AssemblyHash& h) {
  return h.stop.load() || (h.cancel != nullptr && h.cancel->load());
}

// Hashes from `h.hashed` up to `mark`; false when a read fails or the hash is stopped.
bool hash_up_to(AssemblyHash& h, uint64_t mark, uint8_t* buf) {
  while (h.hashed < mark) {
    if (stopped(h)) return false;
    const size_t n = size_t(std::min<uint64_t>(mark - h.hashed, kChunk));
    const ssize_t r = pread(h.fd, buf, n, off_t(h.hashed));
    if (r < 0 && errno == EINTR) continue;
    // End of file below the mark counts as a failure too, since the marks promise that these bytes
    // exist.
    if (r <= 0) {
      h.read_failed = true;
      return false;
    }
    h.sha.update(buf, size_t(r));
    h.hashed += uint64_t(r);
    // Loaded anew each round because the caller may set it midway; it gets the absolute position,
    // not an increment.
    if (std::atomic<uint64_t>* counter = h.counter.load()) counter->store(h.hashed);
  }
  return true;
}

void hash_loop(AssemblyHash& h) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  while (h.hashed < h.length) {
    uint64_t mark = 0;
    {
      std::unique_lock<std::mutex> hold(h.mutex);
      // The timeout only bounds a missed wake-up; the marks are atomics.
      h.moved.wait_for(hold, std::chrono::milliseconds(100), [&] {
        // Taken inside the predicate, so it is also current after a timeout. If it has not passed
        // `hashed`, hash_up_to does nothing and the loop waits again.
        mark = std::min(h.copied_up_to.load(), h.fetched_up_to.load());
        return stopped(h) || mark > h.hashed;
      });
    }
    if (stopped(h) || !hash_up_to(h, std::min(mark, h.length), buf.get())) return;
  }
}

}  // namespace

std::vector<ByteRange> delta_ranges_to_fetch(const ZsyncControl& control, const DeltaPlan& plan,
                                             const std::vector<bool>& is_target, uint64_t gap) {
  std::vector<ByteRange> ranges;
  const uint64_t bs = control.block_size;
  for (uint64_t id = 0; id < control.blocks && id < plan.source.size(); ++id) {
    const uint64_t place = id * bs;
    if (seed_supplies(plan, is_target, id, place)) continue;
    const uint64_t len = std::min<uint64_t>(bs, control.length - place);
    // Both ends lie on block boundaries, so a gap below the block size joins neighbours only. With
    // 2048-byte blocks and a gap of 2048, missing blocks 0 and 2 become one range of 6144 bytes
    // that fetches block 1 as well.
    if (!ranges.empty() && place - (ranges.back().offset + ranges.back().length) <= gap) {
      ranges.back().length = place + len - ranges.back().offset;
    } else {
      ranges.push_back({place, len});
    }
  }
  return ranges;
}

bool copy_seed_blocks(const ZsyncControl& control, const DeltaPlan& plan,
                      const std::vector<int>& seed_fds, const std::vector<bool>& is_target,
                      const PartialFile& target, std::atomic<uint64_t>& copied_up_to,
                      const std::atomic<bool>& stop, const std::atomic<bool>& cancel,
                      std::string& error, int& write_errno) {
  if (plan.source.size() != control.blocks || is_target.size() != seed_fds.size()) {
    error = "delta plan does not fit the control file";
    return false;
  }
  const uint64_t bs = control.block_size;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  uint64_t queued = 0;  // the end of the bytes handed to write-back
  for (uint64_t id = 0; id < control.blocks;) {
    const uint64_t place = id * bs;
    const uint64_t src = plan.source[id];
    if (!seed_supplies(plan, is_target, id, place) || is_target[delta_seed_of(src)]) {
      ++id;
      copied_up_to.store(std::min(control.length, place + bs));
      continue;
    }
    uint64_t n = 1;
    while (id + n < control.blocks && plan.source[id + n] == src + n * bs && n * bs < 64 * kChunk)
      ++n;
    const uint64_t run = std::min<uint64_t>(n * bs, control.length - place);
    if (!copy_run(seed_fds[delta_seed_of(src)], delta_offset_of(src), target, place, run, buf.get(),
                  stop, cancel, error, write_errno))
      return false;
    id += n;
    copied_up_to.store(place + run);
    if (place + run - queued >= kWriteBehindStep) {
      write_back_partial_file(target, queued, place + run);
      queued = place + run;
    }
  }
  copied_up_to.store(control.length);
  return true;
}

// Joins before the members go, as the thread uses them and destroying a joinable std::thread ends
// the process. `fd` must stay open until then.
AssemblyHash::~AssemblyHash() {
  stop.store(true);
  notify_assembly_hash(*this);
  if (thread.joinable()) thread.join();
}

void start_assembly_hash(AssemblyHash& hash, int fd, uint64_t length,
                         const std::atomic<bool>& cancel) {
  // Set before the thread starts, because it reads these without a lock.
  hash.fd = fd;
  hash.length = length;
  hash.cancel = &cancel;
  try {
    hash.thread = std::thread([&hash] { hash_loop(hash); });
  } catch (const std::system_error&) {
    // Without a thread, finish_assembly_hash hashes the whole file itself.
  }
}

// A waiter holds the mutex from its check of the marks until it sleeps, so passing through the
// lock keeps the wake-up from falling in between. Store the mark before calling.
void notify_assembly_hash(AssemblyHash& hash) {
  { std::lock_guard<std::mutex> hold(hash.mutex); }
  hash.moved.notify_one();
}

bool finish_assembly_hash(AssemblyHash& hash, std::string& hex) {
  hash.copied_up_to.store(hash.length);
  hash.fetched_up_to.store(hash.length);
  notify_assembly_hash(hash);
  if (hash.thread.joinable()) hash.thread.join();
  if (hash.read_failed || stopped(hash)) return false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  // Goes on from `hashed`: nothing is left after a complete thread, and everything is if none
  // could start.
  if (!hash_up_to(hash, hash.length, buf.get())) return false;
  hex = sha256_hex(hash.sha);
  return true;
}
