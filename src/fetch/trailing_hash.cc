#include "fetch/trailing_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = size_t{1} << 20;
// The hash waits briefly while bytes stream in fast, and backs off on a slow link rather than
// waking thousands of times a second for nothing.
constexpr auto kShortestWait = std::chrono::microseconds(200);
constexpr auto kLongestWait = std::chrono::milliseconds(20);

// Reads up to `want` bytes at the hash's position; 0 at the end of the file, -1 on error.
ssize_t read_next(int fd, TrailingHash& hash, uint8_t* buffer, size_t want) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(hash.hashed));
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      hash.sha.update(buffer, static_cast<size_t>(got));
      hash.hashed += static_cast<uint64_t>(got);
    }
    return got;
  }
}

// Hashes what the ring holds from its start, up to one chunk; false when it is empty.
bool hash_from_ring(TrailingHash& hash, std::unique_lock<std::mutex>& lock) {
  BlockRing& ring = hash.ring;
  if (ring.end == ring.begin) return false;
  const size_t slot = static_cast<size_t>(ring.begin % ring.capacity);
  const size_t span = static_cast<size_t>(
      std::min<uint64_t>({ring.end - ring.begin, ring.capacity - slot, kChunk}));
  // The writer never overwrites bytes the reader has not consumed.
  lock.unlock();
  hash.sha.update(ring.bytes.get() + slot, span);
  hash.hashed += span;
  lock.lock();
  ring.begin += span;
  ring.reader_at = hash.hashed;
  return true;
}

void trail(fs::path path, const std::atomic<uint64_t>* written, TrailingHash* hash) {
  std::unique_ptr<uint8_t[]> buffer;
  BlockRing& ring = hash->ring;
  int fd = -1;
  std::chrono::microseconds wait = kShortestWait;
  std::unique_lock<std::mutex> lock(ring.mutex);
  for (;;) {
    if (hash_from_ring(*hash, lock)) continue;
    if (hash->stop.load(std::memory_order_relaxed)) break;
    // Bytes that did not come through the ring: a resume's, those the ring had no room for, or
    // another writer's further on. Once the ring is empty, bytes in place past it never come.
    const uint64_t ready = written->load(std::memory_order_acquire);
    if (ring.active && ready > hash->hashed) ring.active = false;
    if (ring.active) {
      ring.reader_waiting = true;
      ring.readable.wait_for(lock, kLongestWait);
      ring.reader_waiting = false;
      continue;
    }
    // The writer creates the file; until it has written something there is nothing to open.
    if (ready <= hash->hashed ||
        (fd < 0 && (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) < 0)) {
      ring.reader_waiting = true;
      ring.readable.wait_for(lock, wait);
      ring.reader_waiting = false;
      wait = std::min<std::chrono::microseconds>(wait * 2, kLongestWait);
      continue;
    }
    wait = kShortestWait;
    lock.unlock();
    if (!buffer) buffer.reset(new uint8_t[kChunk]);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(ready - hash->hashed, kChunk));
    const bool read = read_next(fd, *hash, buffer.get(), want) > 0;
    lock.lock();
    ring.reader_at = hash->hashed;
    if (!read) {
      hash->read_failed = true;
      break;
    }
  }
  lock.unlock();
  close_block_ring(ring);
  if (fd >= 0) ::close(fd);
}

}  // namespace

TrailingHash::~TrailingHash() { abandon_trailing_hash(*this); }

void start_trailing_hash(const fs::path& path, const std::atomic<uint64_t>& written,
                         TrailingHash& hash) {
  // After an abandoned transfer the hash continues where it stopped.
  hash.stop.store(false);
  // Without the ring's memory the thread reads every byte back from the file.
  if (!open_block_ring(hash.ring, hash.hashed)) close_block_ring(hash.ring);
  try {
    hash.thread = std::thread(trail, path, &written, &hash);
  } catch (const std::system_error&) {
    // Hashing after the transfer is slower but gives the same digest.
    close_block_ring(hash.ring);
  }
}

void feed_trailing_hash(TrailingHash& hash, uint64_t at, const char* data, size_t size) {
  put_block(hash.ring, at, data, size);
}

void wake_trailing_hash(TrailingHash& hash) {
  std::lock_guard<std::mutex> lock(hash.ring.mutex);
  if (hash.ring.reader_waiting) hash.ring.readable.notify_one();
}

void abandon_trailing_hash(TrailingHash& hash) {
  {
    // Under the ring's lock, so that a thread about to wait sees it.
    std::lock_guard<std::mutex> lock(hash.ring.mutex);
    hash.stop.store(true);
    hash.ring.readable.notify_all();
  }
  if (hash.thread.joinable()) hash.thread.join();
}

void reset_trailing_hash(TrailingHash& hash) {
  abandon_trailing_hash(hash);
  hash.sha = Sha256();
  hash.hashed = 0;
  hash.read_failed = false;
  hash.stop.store(false);
}

bool finish_trailing_hash(const fs::path& path, TrailingHash& hash, std::atomic<uint64_t>& counter,
                          const std::atomic<bool>& cancel, std::string& hex) {
  abandon_trailing_hash(hash);
  if (hash.read_failed) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  counter.store(hash.hashed);
  ssize_t got;
  while ((got = read_next(fd, hash, buffer.get(), kChunk)) > 0) {
    counter.store(hash.hashed);
    if (cancel.load()) break;
  }
  ::close(fd);
  if (got != 0) return false;
  hex = sha256_hex(hash.sha);
  return true;
}
