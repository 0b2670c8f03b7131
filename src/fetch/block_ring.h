#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// The bytes a transfer has just written, handed to the one thread that hashes them, so that the
// hash need not read them back. It holds the file's bytes [begin, end) while `active`; the
// writer starts it at a block that begins exactly where the reader stands.
struct BlockRing {
  std::mutex mutex;
  std::condition_variable readable;
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t reader_at = 0;    // the file offset the reader has consumed up to
  bool active = false;       // the blocks from `begin` on come through the ring
  bool reader_open = false;  // a reader runs and takes what is put
  bool reader_waiting = false;
};

// Readies `ring` for a reader that starts at `reader_at`; false when it cannot hold bytes.
bool open_block_ring(BlockRing& ring, uint64_t reader_at);

// The writer's hook: `data` was written at offset `at`. Without a reader, out of order or
// without room it leaves the bytes, and those after them until the reader catches up, for the
// reader to read from the file.
void put_block(BlockRing& ring, uint64_t at, const char* data, size_t size);

// The reader is gone: the writer keeps its blocks.
void close_block_ring(BlockRing& ring);
