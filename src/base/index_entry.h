#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IndexEntry {
  std::string id;
  std::string channel;
  std::string label;
  std::string version;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  std::string zsync{};          // the control file of a delta update, absolute or relative to `url`
  std::string zsync_refused{};  // why the index's control file URL is not used, when it is not
  bool sha256_given = false;    // the user gave `sha256`: no checksum document is asked for
  // Listed by a signed index, whose `sha256` is then the only digest taken.
  bool from_signed_index = false;
};

struct ImageIndex {
  std::vector<IndexEntry> images;
  std::string latest_release;
  std::string expires{};  // top-level "expires" as written; only a signed index is held to it
  // "expires" is there, whatever its value; `expires` then shows a value that is not a string.
  bool has_expires = false;
};
