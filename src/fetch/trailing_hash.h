#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "fetch/block_ring.h"

// The SHA-256 of a file computed while a download appends to it: a thread hashes the blocks the
// writer hands it in `ring`, and reads from the file only the bytes it was not handed (those a
// resume starts with), never past the bytes the writer reports as written.
struct TrailingHash {
  Sha256 sha;
  BlockRing ring;
  uint64_t hashed = 0;  // bytes fed to `sha`; the thread's own until it is joined
  bool read_failed = false;
  std::atomic<bool> stop{false};
  std::thread thread;
  TrailingHash() = default;
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;
  ~TrailingHash();
};

// Starts hashing `path` from byte `hash.hashed` (0 for a fresh hash), trailing `written`. Without a
// thread (it cannot start), finish_trailing_hash simply reads the whole file.
void start_trailing_hash(const std::filesystem::path& path, const std::atomic<uint64_t>& written,
                         TrailingHash& hash);

// The writer's hook: `size` bytes at `data` now lie in the file at offset `at`. May wait while
// the thread catches up.
void feed_trailing_hash(TrailingHash& hash, uint64_t at, const char* data, size_t size);

// Wakes the thread when it waits: bytes it reads from the file are in place, as another
// writer's run ending moved `written` on.
void wake_trailing_hash(TrailingHash& hash);

// Stops the thread, then hashes the rest of `path` to its end on the calling thread; `counter`
// is set to the bytes hashed as they grow and a set `cancel` stops after the current chunk.
// False when the file cannot be read or on cancel; `hex` changes only on success.
bool finish_trailing_hash(const std::filesystem::path& path, TrailingHash& hash,
                          std::atomic<uint64_t>& counter, const std::atomic<bool>& cancel,
                          std::string& hex);

// Stops and joins the thread once it has hashed what it was handed; what it hashed stays in
// `hash`.
void abandon_trailing_hash(TrailingHash& hash);

// Stops the thread and forgets everything hashed, for a file that starts again from zero.
void reset_trailing_hash(TrailingHash& hash);
