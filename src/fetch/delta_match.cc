#include "fetch/delta_match.h"

#include <fcntl.h>
#include <nettle/md4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr size_t kScanChunk = 8u << 20;
constexpr uint32_t kEmpty = 0xfffffffeu;  // a table slot never used
constexpr uint32_t kNone = 0xffffffffu;   // the end of a chain
constexpr uint64_t kNoBlock = ~uint64_t(0);

uint32_t log2_ceil(uint64_t n) {
  uint32_t bits = 0;
  while ((uint64_t(1) << bits) < n) ++bits;
  return bits;
}

// zsync's weak sums of a window: a = sum of the bytes, b = sum of (len - i) * byte i, mod 2^16.
void window_rsum(const uint8_t* p, uint32_t n, uint32_t& a, uint32_t& b) {
  uint32_t sa = 0, sb = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sa += p[i];
    sb += (n - i) * uint32_t(p[i]);
  }
  a = sa;
  b = sb;
}

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The weak sums of the window at x and, for pairs, of the window after it.
struct WindowSums {
  uint32_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
};

// The seed bytes a scan looks at: buf[0] is seed byte `base`; past the end of the seed it reads
// zeros, as zsync pads a seed.
struct SeedBuffer {
  int fd = -1;
  uint64_t seed_len = 0;  // windows start below it
  uint64_t data_len = 0;  // bytes are read up to it
  uint64_t context = 0;   // the bytes a window spans
  size_t cap = 0;
  std::unique_ptr<uint8_t[]> buf;
  uint64_t base = 0, read_pos = 0;
  size_t avail = 0;
  // Keeps the bytes from `keep_from` on at the start and reads on; false on a cancel ("cancelled")
  // or a failed read.
  bool refill(size_t keep_from, const DeltaScanHooks& hooks, std::string& error);
};

// Where a scan stands in the buffer.
struct ScanState {
  size_t x = 0;
  WindowSums sums;
  uint64_t expect = kNoBlock;  // the block that would continue a run of matches at x
  bool fresh = true;           // the sums must be computed at x
  bool carried = false;        // the second window's sums are those of the window now at x
};

class Matcher {
 public:
  Matcher(const ZsyncControl& c, DeltaPlan& plan) : c_(c), plan_(plan) {
    mask_ = zsync_rsum_mask(c.rsum_bytes);
    bs_ = c.block_size;
    shift_ = log2_ceil(bs_);
    seq_ = c.seq_matches;
    context_ = bs_ * seq_;
    std::random_device random;
    multiplier_ ^= (uint64_t(random()) << 32 | random()) << 1;
    build_table();
  }

  // Scans the windows that start in [begin, end) of the seed (end clipped to its length).
  bool scan(int fd, uint64_t seed_index, const DeltaScanHooks& hooks, std::string& error,
            uint64_t begin = 0, uint64_t end = ~uint64_t(0));

 private:
  uint64_t packed(uint32_t a, uint32_t b) const {
    return ((uint32_t(a & 0xffff) << 16) | (b & 0xffff)) & mask_;
  }
  uint64_t block_key(uint64_t id) const {
    return seq_ == 1 ? c_.rsums[id] : (c_.rsums[id] | (uint64_t(c_.rsums[id + 1]) << 32));
  }
  // The multiplier is drawn for each plan, so that a hostile control file cannot aim its keys
  // at one slot.
  uint64_t hash(uint64_t key) const { return key * multiplier_; }
  uint64_t window_key(const WindowSums& w) const {
    return seq_ == 1 ? packed(w.a0, w.b0) : (packed(w.a0, w.b0) | (packed(w.a1, w.b1) << 32));
  }
  void roll(const uint8_t* d, size_t x, WindowSums& w) const {
    const uint32_t out = d[x], in = d[x + bs_];
    w.a0 += in - out;
    w.b0 += w.a0 - (out << shift_);
    if (seq_ == 2) {
      const uint32_t in2 = d[x + 2 * size_t(bs_)];
      w.a1 += in2 - in;
      w.b1 += w.a1 - (in << shift_);
    }
  }
  size_t roll_to_hit(const uint8_t* d, size_t x, size_t end, WindowSums& w) const {
    if (seq_ == 1)
      return c_.rsum_bytes > 2 ? roll_until_hit<1, true>(d, x, end, w)
                               : roll_until_hit<1, false>(d, x, end, w);
    return c_.rsum_bytes > 2 ? roll_until_hit<2, true>(d, x, end, w)
                             : roll_until_hit<2, false>(d, x, end, w);
  }
  // The hot loop: rolls from x until the filter may know the window or x reaches `end`.
  template <int kSeq, bool kWithA>
  size_t roll_until_hit(const uint8_t* d, size_t x, size_t end, WindowSums& w) const;
  // Two bits in one word: one memory access, far fewer false hits than one bit.
  uint64_t filter_word(uint64_t h) const { return h >> (64 - (filter_bits_ - 6)); }
  static uint64_t filter_bits(uint64_t h) {
    return (uint64_t(1) << ((h >> 26) & 63)) | (uint64_t(1) << ((h >> 32) & 63));
  }
  bool filter_has(uint64_t h) const {
    const uint64_t bits = filter_bits(h);
    return (filter_[filter_word(h)] & bits) == bits;
  }
  uint32_t find_slot(uint64_t key, uint64_t h) const {
    const uint64_t m = slot_keys_.size() - 1;
    for (uint64_t s = h >> (64 - slot_bits_);; s = (s + 1) & m) {
      if (slot_heads_[s] == kEmpty) return kNone;
      if (slot_keys_[s] == key) return uint32_t(s);
    }
  }

  enum class Step { searching, matched, cut_short };
  bool open_seed(SeedBuffer& in, uint64_t begin, uint64_t end, std::string& error);
  // At a fresh x: the block a run of matches expects there, else searching.
  Step continue_run(const SeedBuffer& in, ScanState& s, uint64_t seed_index);
  // Rolls through the buffer to the first window that matches, or its end.
  Step search(const SeedBuffer& in, ScanState& s, uint64_t seed_index);

  void build_table();
  void record(uint64_t id, uint64_t seed_index, uint64_t offset);
  bool strong_matches(const uint8_t* window, uint64_t id);
  uint64_t try_candidates(uint64_t key, uint64_t h, const uint8_t* window, uint64_t seed_index,
                          uint64_t offset);

  const ZsyncControl& c_;
  DeltaPlan& plan_;
  uint32_t mask_ = 0, bs_ = 0, shift_ = 0, seq_ = 1, context_ = 0;
  uint64_t entries_ = 0;
  uint32_t slot_bits_ = 0, filter_bits_ = 0;
  std::vector<uint64_t> slot_keys_;
  std::vector<uint32_t> slot_heads_;
  std::vector<uint64_t> filter_;
  std::vector<uint32_t> next_, prev_;
  uint64_t work_ = 0, budget_ = 0;
  uint64_t multiplier_ = 0x9E3779B97F4A7C15ull;
};

template <int kSeq, bool kWithA>
size_t Matcher::roll_until_hit(const uint8_t* d, size_t x, size_t end, WindowSums& w) const {
  const uint64_t mask = mask_;
  const uint32_t shift = shift_;
  const size_t bs = bs_;
  const uint64_t* filter = filter_.data();
  const uint32_t filter_shift = 64 - (filter_bits_ - 6);
  const uint64_t multiplier = multiplier_;
  uint32_t a0 = w.a0, b0 = w.b0, a1 = w.a1, b1 = w.b1;
  for (; x < end; ++x) {
    // Without a, the stored part of a sum is the low bytes of b alone.
    uint64_t key = kWithA ? (((a0 << 16) | (b0 & 0xffff)) & mask) : (b0 & mask);
    if (kSeq == 2)
      key |= uint64_t(kWithA ? (((a1 << 16) | (b1 & 0xffff)) & mask) : (b1 & mask)) << 32;
    const uint64_t h = key * multiplier;
    const uint64_t bits = filter_bits(h);
    if ((filter[h >> filter_shift] & bits) == bits) break;
    const uint32_t out = d[x], in = d[x + bs];
    a0 += in - out;
    b0 += a0 - (out << shift);
    if (kSeq == 2) {
      const uint32_t in2 = d[x + 2 * bs];
      a1 += in2 - in;
      b1 += a1 - (in << shift);
    }
  }
  w = {a0, b0, a1, b1};
  return x;
}

void Matcher::build_table() {
  // With pairs, a block starts an entry only when a block follows it.
  entries_ = seq_ == 1 ? c_.blocks : (c_.blocks > 0 ? c_.blocks - 1 : 0);
  slot_bits_ = std::max<uint32_t>(4, log2_ceil(entries_ + entries_ / 3));  // at most 3/4 full
  // About 16 bits per entry, at most 4 MiB: a lookup per byte must mostly stay in the caches.
  filter_bits_ = std::min<uint32_t>(25, std::max<uint32_t>(16, log2_ceil(entries_) + 4));
  slot_keys_.assign(size_t(1) << slot_bits_, 0);
  slot_heads_.assign(size_t(1) << slot_bits_, kEmpty);
  filter_.assign((size_t(1) << filter_bits_) / 64, 0);
  next_.assign(entries_, kNone);
  prev_.assign(entries_, kNone);
  const uint64_t m = slot_keys_.size() - 1;
  // Backwards, so that each chain lists its blocks in ascending order.
  for (uint64_t i = entries_; i-- > 0;) {
    const uint64_t key = block_key(i);
    const uint64_t h = hash(key);
    uint64_t s = h >> (64 - slot_bits_);
    while (slot_heads_[s] != kEmpty && slot_keys_[s] != key) s = (s + 1) & m;
    if (slot_heads_[s] == kEmpty) {
      slot_keys_[s] = key;
      slot_heads_[s] = kNone;
    }
    next_[i] = slot_heads_[s];
    if (slot_heads_[s] != kNone) prev_[slot_heads_[s]] = uint32_t(i);
    slot_heads_[s] = uint32_t(i);
    filter_[filter_word(h)] |= filter_bits(h);
  }
}

// Takes the first source found for a block and drops the block from the table.
void Matcher::record(uint64_t id, uint64_t seed_index, uint64_t offset) {
  if (plan_.source[id] != kDeltaMissing) return;
  plan_.source[id] = (seed_index << 56) | offset;
  ++plan_.matched_blocks;
  if (id >= entries_) return;
  if (prev_[id] != kNone) {
    next_[prev_[id]] = next_[id];
  } else {
    const uint64_t key = block_key(id);
    slot_heads_[find_slot(key, hash(key))] = next_[id];
  }
  if (next_[id] != kNone) prev_[next_[id]] = prev_[id];
}

bool Matcher::strong_matches(const uint8_t* window, uint64_t id) {
  md4_ctx ctx;
  uint8_t digest[MD4_DIGEST_SIZE];
  md4_init(&ctx);
  md4_update(&ctx, bs_, window);
  md4_digest(&ctx, sizeof digest, digest);
  return std::memcmp(digest, &c_.checksums[id * c_.checksum_bytes], c_.checksum_bytes) == 0;
}

// Confirms the blocks whose weak key equals `key` against the window; returns the first block
// matched, or kNoBlock.
uint64_t Matcher::try_candidates(uint64_t key, uint64_t h, const uint8_t* window,
                                 uint64_t seed_index, uint64_t offset) {
  const uint32_t slot = find_slot(key, h);
  if (slot == kNone) return kNoBlock;
  uint8_t digest[2][MD4_DIGEST_SIZE];
  int digested = 0;
  uint64_t first = kNoBlock;
  for (uint32_t id = slot_heads_[slot]; id != kNone && work_ <= budget_;) {
    ++work_;
    uint32_t following = next_[id];
    bool ok = true;
    for (uint32_t k = 0; ok && k < seq_; ++k) {
      if (digested <= int(k)) {
        md4_ctx ctx;
        md4_init(&ctx);
        md4_update(&ctx, bs_, window + size_t(k) * bs_);
        md4_digest(&ctx, MD4_DIGEST_SIZE, digest[k]);
        digested = int(k) + 1;
      }
      ok = std::memcmp(digest[k], &c_.checksums[(id + k) * c_.checksum_bytes], c_.checksum_bytes) ==
           0;
    }
    if (ok) {
      for (uint32_t k = 0; k < seq_; ++k) record(id + k, seed_index, offset + uint64_t(k) * bs_);
      if (first == kNoBlock) first = id;
    }
    // A removed block keeps its link, so following links skips what was just removed.
    while (following != kNone && plan_.source[following] != kDeltaMissing)
      following = next_[following];
    id = following;
  }
  return first;
}

bool SeedBuffer::refill(size_t keep_from, const DeltaScanHooks& hooks, std::string& error) {
  std::memmove(buf.get(), buf.get() + keep_from, avail - keep_from);
  base += keep_from;
  avail -= keep_from;
  if (hooks.cancel && hooks.cancel->load()) {
    error = "cancelled";
    return false;
  }
  while (avail < cap && base + avail < seed_len + context) {
    if (read_pos >= data_len) {
      const size_t pad = size_t(std::min<uint64_t>(cap - avail, seed_len + context - base - avail));
      std::memset(buf.get() + avail, 0, pad);
      avail += pad;
      continue;
    }
    const size_t want = size_t(std::min<uint64_t>(cap - avail, data_len - read_pos));
    const ssize_t got = pread(fd, buf.get() + avail, want, off_t(read_pos));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = system_error("cannot read a seed file");
      return false;
    }
    if (got == 0) {  // the file shrank while it was read
      data_len = read_pos;
      seed_len = std::min(seed_len, read_pos);
    }
    read_pos += uint64_t(got);
    avail += size_t(got);
    if (hooks.scanned) hooks.scanned->fetch_add(uint64_t(got));
  }
  return true;
}

bool Matcher::open_seed(SeedBuffer& in, uint64_t begin, uint64_t end, std::string& error) {
  struct stat st {};
  if (fstat(in.fd, &st) != 0) {
    error = system_error("cannot read a seed file");
    return false;
  }
  // Windows start below `seed_len`; bytes are read up to `data_len`, zeros past the file.
  const uint64_t file_len = uint64_t(st.st_size);
  in.seed_len = std::min(file_len, end);
  in.context = context_;
  in.base = in.read_pos = begin;
  if (in.seed_len <= begin || (entries_ == 0 && seq_ == 2)) return true;
  in.data_len = std::min(file_len, in.seed_len + context_);
  posix_fadvise(in.fd, off_t(begin), off_t(in.data_len - begin), POSIX_FADV_SEQUENTIAL);
  work_ = 0;
  budget_ = 4 * ((in.seed_len - begin) / bs_) + 4 * c_.blocks + (uint64_t(1) << 20);
  in.cap = kScanChunk + context_;
  in.buf.reset(new uint8_t[in.cap]);
  return true;
}

Matcher::Step Matcher::continue_run(const SeedBuffer& in, ScanState& s, uint64_t seed_index) {
  const uint8_t* d = in.buf.get();
  if (seq_ == 2 && s.carried) {
    s.sums.a0 = s.sums.a1;
    s.sums.b0 = s.sums.b1;
  } else {
    window_rsum(d + s.x, bs_, s.sums.a0, s.sums.b0);
  }
  if (seq_ == 2) window_rsum(d + s.x + bs_, bs_, s.sums.a1, s.sums.b1);
  s.fresh = false;
  s.carried = false;
  const uint64_t id = std::exchange(s.expect, kNoBlock);
  // A run of matches goes on block by block; its start already proved the pairing.
  if (id >= c_.blocks || plan_.source[id] != kDeltaMissing ||
      packed(s.sums.a0, s.sums.b0) != c_.rsums[id] || !strong_matches(d + s.x, id))
    return Step::searching;
  const uint64_t offset = in.base + s.x;
  record(id, seed_index, offset);
  // Blocks equal to this one elsewhere in the target take the same bytes.
  const uint64_t key = window_key(s.sums);
  if (filter_has(hash(key))) try_candidates(key, hash(key), d + s.x, seed_index, offset);
  if (work_ > budget_) return Step::cut_short;
  s.expect = id + 1;
  s.x += bs_;
  s.fresh = true;
  s.carried = true;
  return Step::matched;
}

Matcher::Step Matcher::search(const SeedBuffer& in, ScanState& s, uint64_t seed_index) {
  const uint8_t* d = in.buf.get();
  const size_t end = size_t(std::min<uint64_t>(in.avail - context_, in.seed_len - in.base));
  while (s.x < end) {
    s.x = roll_to_hit(d, s.x, end, s.sums);
    if (s.x == end) break;
    const uint64_t key = window_key(s.sums);
    const uint64_t id = try_candidates(key, hash(key), d + s.x, seed_index, in.base + s.x);
    if (work_ > budget_) return Step::cut_short;
    if (id != kNoBlock) {
      s.expect = id + seq_;
      s.x += size_t(bs_) * seq_;
      s.fresh = true;
      return Step::matched;
    }
    roll(d, s.x, s.sums);
    ++s.x;
  }
  return Step::searching;
}

bool Matcher::scan(int fd, uint64_t seed_index, const DeltaScanHooks& hooks, std::string& error,
                   uint64_t begin, uint64_t end) {
  SeedBuffer in;
  in.fd = fd;
  if (!open_seed(in, begin, end, error)) return false;
  if (in.buf == nullptr) return true;
  ScanState s;
  while (in.base + s.x < in.seed_len) {
    if (s.fresh) {
      if (s.x + context_ > in.avail) {
        if (!in.refill(s.x, hooks, error)) return false;
        s.x = 0;
      }
      const Step step = continue_run(in, s, seed_index);
      if (step == Step::matched) continue;
      if (step == Step::cut_short) break;
    }
    const Step step = search(in, s, seed_index);
    if (step == Step::cut_short) break;
    if (s.fresh || in.base + s.x >= in.seed_len) continue;
    if (!in.refill(s.x, hooks, error)) return false;
    s.x = 0;
  }
  if (work_ > budget_) ++plan_.seeds_cut_short;
  return true;
}

}  // namespace

bool plan_delta(const ZsyncControl& control, const std::vector<int>& seed_fds, DeltaPlan& plan,
                std::string& error, const DeltaScanHooks& hooks) {
  if (seed_fds.size() > 255) {
    error = "too many seed files";
    return false;
  }
  DeltaPlan fresh;
  fresh.source.assign(control.blocks, kDeltaMissing);
  Matcher matcher(control, fresh);
  for (size_t i = 0; i < seed_fds.size(); ++i)
    if (!matcher.scan(seed_fds[i], i, hooks, error)) return false;
  plan = std::move(fresh);
  return true;
}

namespace {

// Below this a seed is scanned in one piece: a thread costs more than it saves.
constexpr uint64_t kMinSliceBytes = 32u << 20;

struct SeedSlice {
  size_t seed = 0;
  uint64_t begin = 0, end = 0;
  DeltaPlan plan;
  bool ok = false;
  std::string error;
};

void scan_slice(const ZsyncControl& control, const std::vector<int>& seed_fds, SeedSlice& slice,
                const DeltaScanHooks& hooks) {
  slice.plan.source.assign(control.blocks, kDeltaMissing);
  Matcher matcher(control, slice.plan);
  slice.ok =
      matcher.scan(seed_fds[slice.seed], slice.seed, hooks, slice.error, slice.begin, slice.end);
}

// Cuts each seed into at most `threads` slices that start on block boundaries, where an
// unchanged image's blocks sit.
bool slice_seeds(const ZsyncControl& control, const std::vector<int>& seed_fds, unsigned threads,
                 std::vector<SeedSlice>& slices, std::string& error) {
  for (size_t i = 0; i < seed_fds.size(); ++i) {
    struct stat st {};
    if (fstat(seed_fds[i], &st) != 0) {
      error = system_error("cannot read a seed file");
      return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t pieces =
        std::max<uint64_t>(1, std::min<uint64_t>(threads, size / kMinSliceBytes));
    const uint64_t step =
        (size / pieces + control.block_size - 1) / control.block_size * control.block_size;
    for (uint64_t k = 0; k < pieces; ++k) {
      SeedSlice slice;
      slice.seed = i;
      slice.begin = k * step;
      slice.end = k + 1 == pieces ? ~uint64_t(0) : (k + 1) * step;
      slices.push_back(std::move(slice));
    }
  }
  return true;
}

// Scans the slices on `threads` threads, this one among them.
void scan_slices(const ZsyncControl& control, const std::vector<int>& seed_fds,
                 std::vector<SeedSlice>& slices, unsigned threads, const DeltaScanHooks& hooks) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < slices.size(); i = next.fetch_add(1))
      scan_slice(control, seed_fds, slices[i], hooks);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the slices
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

// In seed order, then slice order: the first seed that holds a block supplies it.
bool merge_slices(const ZsyncControl& control, const std::vector<SeedSlice>& slices,
                  DeltaPlan& plan, std::string& error) {
  DeltaPlan merged;
  merged.source.assign(control.blocks, kDeltaMissing);
  for (const SeedSlice& slice : slices) {
    if (!slice.ok) {
      error = slice.error;
      return false;
    }
    merged.seeds_cut_short += slice.plan.seeds_cut_short;
    for (uint64_t id = 0; id < control.blocks; ++id) {
      if (merged.source[id] != kDeltaMissing || slice.plan.source[id] == kDeltaMissing) continue;
      merged.source[id] = slice.plan.source[id];
      ++merged.matched_blocks;
    }
  }
  plan = std::move(merged);
  return true;
}

}  // namespace

bool plan_delta_in_slices(const ZsyncControl& control, const std::vector<int>& seed_fds,
                          DeltaPlan& plan, std::string& error, unsigned threads,
                          const DeltaScanHooks& hooks) {
  if (seed_fds.size() > 255) {
    error = "too many seed files";
    return false;
  }
  std::vector<SeedSlice> slices;
  if (!slice_seeds(control, seed_fds, threads, slices, error)) return false;
  if (threads <= 1 || slices.size() == seed_fds.size())
    return plan_delta(control, seed_fds, plan, error, hooks);
  scan_slices(control, seed_fds, slices, threads, hooks);
  return merge_slices(control, slices, plan, error);
}
