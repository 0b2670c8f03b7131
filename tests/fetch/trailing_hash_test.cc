#include "fetch/trailing_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace {

// Whether the ring has room for `size` more bytes.
bool ring_has_room(TrailingHash& hash, size_t size) {
  std::lock_guard<std::mutex> lock(hash.ring.mutex);
  return hash.ring.end - hash.ring.begin + size <= hash.ring.capacity;
}

// Writes `stored` from offset `from` on in blocks of `block` bytes as a transfer does: each
// block lands in the file, goes to the hook (with `handed`'s bytes, unless the block is in
// `skipped`), then counts as written. With `keep_pace`, a block waits until the ring has room,
// as when the hash keeps up with the transfer.
void write_blocks(const std::filesystem::path& path, const std::string& stored,
                  const std::string& handed, size_t from, size_t block, TrailingHash& hash,
                  std::atomic<uint64_t>& written, const std::vector<size_t>& skipped,
                  bool keep_pace) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t index = 0;
  for (size_t at = from; at < stored.size(); at += block, ++index) {
    const size_t n = std::min(block, stored.size() - at);
    if (keep_pace) {
      ASSERT_TRUE(wait_until([&] { return ring_has_room(hash, n); }));
    }
    ASSERT_EQ(static_cast<ssize_t>(n), ::write(fd, stored.data() + at, n));
    if (std::find(skipped.begin(), skipped.end(), index) == skipped.end())
      feed_trailing_hash(hash, at, handed.data() + at, n);
    written.store(at + n, std::memory_order_release);
  }
  ::close(fd);
}

uint64_t reader_position(TrailingHash& hash) {
  std::lock_guard<std::mutex> lock(hash.ring.mutex);
  return hash.ring.reader_at;
}

std::string finish(const std::filesystem::path& path, TrailingHash& hash) {
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> cancel{false};
  std::string hex;
  EXPECT_TRUE(finish_trailing_hash(path, hash, counter, cancel, hex));
  return hex;
}

}  // namespace

// The file holds zeros where the blocks were written, so a digest of the handed bytes shows
// that they were hashed from the hook, and a resume's first bytes from the file. The blocks
// start once the resumed bytes are read, as the hook takes them only from where the hash stands.
TEST(TrailingHash, HashesHandedBlocksAndReadsOnlyTheResumedBytes) {
  const struct {
    size_t size;
    size_t resumed;
    size_t block;
  } cases[] = {
      {0, 0, 4096},
      {1, 0, 4096},
      {(size_t{13} << 20) + 7, 0, 256 << 10},     // more than the ring holds, wrapping mid-block
      {(size_t{9} << 20) + 5, 0, (3 << 20) + 1},  // a block that needs several turns
      {(size_t{6} << 20) + 3, (size_t{2} << 20) + 11, 256 << 10},
      {4096, 4096, 256 << 10},  // resumed whole
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const auto path = tmp.path() / "base.qcow2.part";
    const std::string data = test_bytes(c.size, static_cast<uint32_t>(c.size));
    std::string on_disk = data.substr(0, c.resumed) + std::string(c.size - c.resumed, '\0');
    write_test_file(path, data.substr(0, c.resumed));
    TrailingHash hash;
    std::atomic<uint64_t> written{c.resumed};
    start_trailing_hash(path, written, hash);
    ASSERT_TRUE(wait_until([&] { return reader_position(hash) == c.resumed; })) << c.resumed;
    write_blocks(path, on_disk, data, c.resumed, c.block, hash, written, {}, true);
    abandon_trailing_hash(hash);
    EXPECT_EQ(c.size, hash.hashed) << c.size;
    EXPECT_EQ(digest_of(data), finish(path, hash)) << c.size << " " << c.resumed;
  }
}

// A block the hook never saw, or had no room for, is read from the file, and nothing is hashed
// twice.
TEST(TrailingHash, ReadsFromTheFileWhatTheHookMissed) {
  const size_t size = (size_t{10} << 20) + 99;
  const size_t block = 256 << 10;
  const struct {
    std::vector<size_t> skipped;
    bool keep_pace;
  } cases[] = {
      {{0}, true},  {{1}, true},         {{3, 4}, true},
      {{40}, true}, {{5, 20, 39}, true}, {{}, false},  // faster than the hash
      {{2}, false}, {{}, true},
  };
  for (const auto& c : cases) {
    const std::vector<size_t>& skipped = c.skipped;
    ScopedTempDir tmp;
    const auto path = tmp.path() / "base.qcow2.part";
    const std::string data = test_bytes(size, 7);
    write_test_file(path, "");
    TrailingHash hash;
    std::atomic<uint64_t> written{0};
    start_trailing_hash(path, written, hash);
    write_blocks(path, data, data, 0, block, hash, written, skipped, c.keep_pace);
    EXPECT_EQ(digest_of(data), finish(path, hash)) << skipped.size() << " " << c.keep_pace;
    EXPECT_EQ(size, hash.hashed);
  }
}

// A transfer that starts again from zero hashes only the new bytes.
TEST(TrailingHash, ResetForgetsTheBytesHandedBefore) {
  ScopedTempDir tmp;
  const auto path = tmp.path() / "base.qcow2.part";
  const std::string first = test_bytes(3 << 20, 1);
  const std::string second = test_bytes(5 << 20, 2);
  write_test_file(path, "");
  TrailingHash hash;
  std::atomic<uint64_t> written{0};
  start_trailing_hash(path, written, hash);
  write_blocks(path, first, first, 0, 256 << 10, hash, written, {}, false);
  reset_trailing_hash(hash);
  write_test_file(path, "");
  written.store(0);
  start_trailing_hash(path, written, hash);
  write_blocks(path, second, second, 0, 256 << 10, hash, written, {}, false);
  EXPECT_EQ(digest_of(second), finish(path, hash));
}

// Two writers, as connections in segments: the one where the hash stands hands its blocks
// through the ring (the file holds zeros there), the one further on is read from the file (what
// it hands is wrong), and once the bytes in place jump past the ring the thread reads them.
TEST(TrailingHash, TakesTheRingFromTheWriterInOrderAndTheRestFromTheFile) {
  const size_t half = size_t{3} << 20;
  const size_t block = 256 << 10;
  ScopedTempDir tmp;
  const auto path = tmp.path() / "base.qcow2.part";
  const std::string data = test_bytes(2 * half, 11);
  const std::string wrong(block, 'w');
  write_test_file(path, "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string zeros(block, '\0');
  TrailingHash hash;
  std::atomic<uint64_t> written{0};
  start_trailing_hash(path, written, hash);
  for (size_t at = 0; at < half; at += block) {
    ASSERT_TRUE(wait_until([&] { return ring_has_room(hash, block); }));
    ASSERT_EQ(static_cast<ssize_t>(block), ::pwrite(fd, zeros.data(), block, at));
    feed_trailing_hash(hash, at, data.data() + at, block);
    written.store(at + block, std::memory_order_release);
    ASSERT_EQ(static_cast<ssize_t>(block), ::pwrite(fd, data.data() + half + at, block, half + at));
    feed_trailing_hash(hash, half + at, wrong.data(), block);
  }
  ::close(fd);
  written.store(2 * half, std::memory_order_release);
  wake_trailing_hash(hash);
  ASSERT_TRUE(wait_until([&] { return reader_position(hash) == 2 * half; }));
  abandon_trailing_hash(hash);
  EXPECT_EQ(2 * half, hash.hashed);
  EXPECT_EQ(digest_of(data), finish(path, hash));
}
