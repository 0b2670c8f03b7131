#include "net/asked_ranges.h"

#include <algorithm>

namespace {

// Ranges that come ahead of their turn are held up to this: a server that sends parts in
// another order is answered with one range a request beyond it.
constexpr size_t kMaxHeldBytes = size_t{16} << 20;

uint64_t end_of(const ByteRange& r) { return r.offset + r.length; }

bool refuse(AskedRanges& a, std::string why) {
  a.error = std::move(why);
  return false;
}

// Stores the ranges held that are now next in order.
bool store_held(AskedRanges& a) {
  for (auto it = a.held.find(a.next); it != a.held.end(); it = a.held.find(a.next)) {
    const ByteRange& r = a.ranges[a.next];
    if (it->second.size() != r.length) return true;  // still arriving
    if (!a.store(r.offset, it->second.data(), it->second.size(), a.write_error)) return false;
    a.held_bytes -= it->second.size();
    a.held.erase(it);
    ++a.next;
  }
  return true;
}

// Hands `n` bytes of asked range `k`, at file offset `at`, to the store or to the held ranges.
bool deliver(AskedRanges& a, size_t k, uint64_t at, const char* data, size_t n) {
  if (k == a.next) {
    if (!a.store(at, data, n, a.write_error)) return false;
    a.next_stored += n;
    if (a.next_stored < a.ranges[k].length) return true;
    ++a.next;
    a.next_stored = 0;
    return store_held(a);
  }
  if (a.held_bytes + n > kMaxHeldBytes) {
    a.over_hold_limit = true;
    return false;
  }
  a.held[k].append(data, n);
  a.held_bytes += n;
  return true;
}

}  // namespace

void start_asked_ranges(AskedRanges& a, const std::vector<ByteRange>& ranges, uint64_t file_size,
                        RangeStore store) {
  a = AskedRanges();
  a.ranges = ranges;
  a.file_size = file_size;
  a.store = std::move(store);
  a.received.assign(ranges.size(), false);
}

bool begin_part(AskedRanges& a, const ByteRange& part, uint64_t total) {
  if (total != a.file_size || end_of(part) > a.file_size)
    return refuse(a, "a part lies outside the file");
  const auto first =
      std::partition_point(a.ranges.begin(), a.ranges.end(),
                           [&](const ByteRange& r) { return end_of(r) <= part.offset; });
  size_t k = size_t(first - a.ranges.begin());
  const size_t begin = k;
  for (; k < a.ranges.size() && a.ranges[k].offset < end_of(part); ++k) {
    if (a.ranges[k].offset < part.offset || end_of(a.ranges[k]) > end_of(part))
      return refuse(a, "a part covers only some of a range asked for");
    if (a.received[k]) return refuse(a, "the parts overlap");
  }
  if (k == begin) return refuse(a, "a part holds none of the ranges asked for");
  for (size_t i = begin; i < k; ++i) a.received[i] = true;
  a.part = part;
  a.part_at = 0;
  a.part_range = begin;
  a.part_end = k;
  return true;
}

bool take_part_bytes(AskedRanges& a, const char* data, size_t size) {
  size = size_t(std::min<uint64_t>(size, part_left(a)));
  while (size > 0) {
    const uint64_t at = a.part.offset + a.part_at;
    if (a.part_range == a.part_end) {  // the part's tail after its last asked range
      a.part_at += size;
      return true;
    }
    const ByteRange& r = a.ranges[a.part_range];
    size_t n = 0;
    if (at < r.offset) {  // bytes between asked ranges that the server sent along
      n = size_t(std::min<uint64_t>(size, r.offset - at));
    } else {
      n = size_t(std::min<uint64_t>(size, end_of(r) - at));
      if (!deliver(a, a.part_range, at, data, n)) return false;
      if (at + n == end_of(r)) ++a.part_range;
    }
    a.part_at += n;
    data += n;
    size -= n;
  }
  return true;
}

uint64_t part_left(const AskedRanges& a) { return a.part.length - a.part_at; }

void give_up_part(AskedRanges& a) {
  for (size_t k = a.part_range; k < a.part_end; ++k) {
    auto it = a.held.find(k);
    if (it != a.held.end()) {
      a.held_bytes -= it->second.size();
      a.held.erase(it);
    }
    a.received[k] = false;
  }
  a.part_range = a.part_end;
  a.over_hold_limit = false;
}

bool all_stored(const AskedRanges& a) { return a.next == a.ranges.size(); }

std::vector<ByteRange> ranges_not_received(const AskedRanges& a) {
  std::vector<ByteRange> out;
  for (size_t k = 0; k < a.ranges.size(); ++k) {
    if (!a.received[k]) out.push_back(a.ranges[k]);
  }
  return out;
}
