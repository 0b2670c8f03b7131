#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/byte_range.h"

// Stores `size` bytes at `offset` of the target; false stops the body with the errno in `error`.
using RangeStore = std::function<bool(uint64_t offset, const char* data, size_t size, int& error)>;

// The ranges a caller asked for and what the server's parts brought of them, over one or more
// requests. A part may cover several asked ranges and the bytes between them (the server
// coalesced them), and parts may come in any order; each asked range must lie whole inside the
// part that carries it and come once. The bytes of the asked ranges reach `store` in ascending
// order of the file: a range that comes before those below it is held in memory until they are
// stored, up to a bound.
struct AskedRanges {
  std::vector<ByteRange> ranges;  // ascending, disjoint
  uint64_t file_size = 0;
  RangeStore store;
  std::vector<bool> received;          // a part carried the range (stored, held or arriving)
  size_t next = 0;                     // the first range not stored whole
  uint64_t next_stored = 0;            // bytes of it stored
  std::map<size_t, std::string> held;  // ranges that came ahead of `next`, by index
  size_t held_bytes = 0;
  ByteRange part;                // the part arriving
  uint64_t part_at = 0;          // its bytes taken so far
  size_t part_range = 0;         // the asked range in it that comes next
  size_t part_end = 0;           // one past the last asked range in it
  bool over_hold_limit = false;  // a range ahead would not fit in memory: it was let go
  int write_error = 0;
  std::string error;
};

// Prepares `asked` for `ranges` of a file of `file_size` bytes.
void start_asked_ranges(AskedRanges& asked, const std::vector<ByteRange>& ranges,
                        uint64_t file_size, RangeStore store);

// A part of `total` file bytes covering `part` begins. False, with `error` set, when it lies
// outside the file, covers only some of an asked range, carries none, or one that came before.
bool begin_part(AskedRanges& asked, const ByteRange& part, uint64_t total);

// The part's next bytes (at most what it has left). False when a store failed (`write_error`)
// or a range ahead would not fit in memory (`over_hold_limit`).
bool take_part_bytes(AskedRanges& asked, const char* data, size_t size);

// Bytes of the arriving part still to come.
uint64_t part_left(const AskedRanges& asked);

// The arriving part is given up after `over_hold_limit`: its ranges not stored or held whole
// are to be asked for again.
void give_up_part(AskedRanges& asked);

bool all_stored(const AskedRanges& asked);

// The asked ranges no part carried, ascending.
std::vector<ByteRange> ranges_not_received(const AskedRanges& asked);
