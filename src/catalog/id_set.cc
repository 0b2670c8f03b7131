/*
 * Stores ids by open addressing: a hash picks the first slot and collisions move on to the next
 * one, wrapping at the end. Room must be reserved before the first insert.
 */
#include "catalog/id_set.h"

namespace {

// FNV-1a: ids are short, and a cheap hash over a table twice their number rarely collides.
uint64_t id_hash(std::string_view id) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

void reserve_ids(IdSet& set, size_t count) {
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  set.slots.assign(size, std::string_view());
}

void insert_id(IdSet& set, std::string_view id) {
  const size_t mask = set.slots.size() - 1;
  for (size_t i = id_hash(id) & mask;; i = (i + 1) & mask) {
    if (set.slots[i].empty()) {
      set.slots[i] = id;
      return;
    }
    if (set.slots[i] == id) return;
  }
}

bool contains_id(const IdSet& set, std::string_view id) {
  // Without slots the mask would wrap around and index out of bounds.
  if (set.slots.empty() || id.empty()) return false;
  const size_t mask = set.slots.size() - 1;
  for (size_t i = id_hash(id) & mask;; i = (i + 1) & mask) {
    if (set.slots[i].empty()) return false;
    if (set.slots[i] == id) return true;
  }
}
