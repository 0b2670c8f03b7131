/*
 * Feeds a fuzzed byteranges body piece by piece to the reader and watches the store callback it
 * ends in. Stored bytes must lie inside the asked ranges and come in file order. A body accepted
 * to its end must have stored each asked byte once, and a refused one must leave an error text.
 */
#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "net/byteranges_reader.h"

namespace {

constexpr uint64_t kFileSize = 4096;
const std::vector<ByteRange> kExpected = {{0, 10}, {100, 50}, {4000, 96}};

bool inside_expected(uint64_t at, size_t size) {
  for (const ByteRange& r : kExpected) {
    // Ends are exclusive: 4000 plus 96 gives 4096, the file size.
    if (at >= r.offset && at + size <= r.offset + r.length) return true;
  }
  return false;
}

}  // namespace

// The first byte picks the size of the pieces the body arrives in; the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Adding 1 gives steps of 1 to 256, so the feeding loop moves on even when the first byte is 0.
  const size_t step = size_t(data[0]) + 1;
  ++data;
  --size;
  std::vector<uint8_t> stored_count(kFileSize, 0);
  uint64_t stored_to = 0;
  AskedRanges asked;
  start_asked_ranges(asked, kExpected, kFileSize, [&](uint64_t at, const char*, size_t n, int&) {
    fuzz_check(inside_expected(at, n), "only bytes of the ranges asked for are stored");
    fuzz_check(at >= stored_to, "bytes are stored in the order of the file");
    stored_to = at + n;
    for (size_t i = 0; i < n; ++i) ++stored_count[at + i];
    return true;
  });
  ByterangesReader reader;
  reader.boundary = "3d6b6a416f9b5";
  reader.asked = &asked;
  bool fed = true;
  for (size_t i = 0; i < size && fed; i += step)
    fed =
        feed_byteranges(reader, reinterpret_cast<const char*>(data) + i, std::min(step, size - i));
  if (!(fed && finish_byteranges(reader))) {
    fuzz_check(!reader.error.empty(), "a refused body says why");
    return 0;
  }
  for (const ByteRange& r : kExpected) {
    for (uint64_t i = r.offset; i < r.offset + r.length; ++i)
      fuzz_check(stored_count[i] == 1, "an accepted body stores every byte asked for once");
  }
  return 0;
}
