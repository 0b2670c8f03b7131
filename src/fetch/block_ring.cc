#include "fetch/block_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kCapacity = size_t{4} << 20;
// The reader wakes for a batch, not for every block.
constexpr uint64_t kBatch = uint64_t{1} << 20;

}  // namespace

bool open_block_ring(BlockRing& ring, uint64_t reader_at) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  if (!ring.bytes) {
    ring.bytes.reset(new (std::nothrow) uint8_t[kCapacity]);
    if (!ring.bytes) return false;
    ring.capacity = kCapacity;
  }
  ring.begin = ring.end = ring.reader_at = reader_at;
  ring.active = false;
  ring.reader_open = true;
  return true;
}

void close_block_ring(BlockRing& ring) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.reader_open = false;
  ring.active = false;
}

void put_block(BlockRing& ring, uint64_t at, const char* data, size_t size) {
  std::unique_lock<std::mutex> lock(ring.mutex);
  if (!ring.active) {
    // Only where the reader stands, so that it reads no byte twice and skips none.
    if (!ring.reader_open || ring.reader_at != at) return;
    ring.active = true;
    ring.begin = ring.end = at;
  } else if (ring.end != at) {
    // Another writer's bytes further on: the reader reads them from the file once those before
    // them are in place.
    return;
  }
  // Never waits for the reader: a transfer must not stall behind a hash that the machine's load
  // holds back. What does not fit is left for the reader to read from the file.
  if (size > ring.capacity - static_cast<size_t>(ring.end - ring.begin)) {
    ring.active = false;
    return;
  }
  const size_t slot = static_cast<size_t>(ring.end % ring.capacity);
  const size_t first = std::min(size, ring.capacity - slot);
  // The reader never touches the free part, so the copy needs no lock.
  lock.unlock();
  std::memcpy(ring.bytes.get() + slot, data, first);
  std::memcpy(ring.bytes.get(), data + first, size - first);
  lock.lock();
  ring.end += size;
  if (ring.reader_waiting && ring.end - ring.begin >= kBatch) ring.readable.notify_one();
}
