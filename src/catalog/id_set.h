#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A set of image ids viewed in place (the strings must outlive it), in one flat table, so that
// the ids of a long catalog are looked up without a node or a division each.
struct IdSet {
  std::vector<std::string_view> slots;  // empty views are free places; a power of two of them
};

// Makes room for `count` ids without growing.
void reserve_ids(IdSet& set, size_t count);

// Adds `id`, which must not be empty and must fit the reserved room.
void insert_id(IdSet& set, std::string_view id);

bool contains_id(const IdSet& set, std::string_view id);
