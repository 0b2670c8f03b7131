#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/index_entry.h"

// What "meta.json" records about one installed image.
struct ImageMeta {
  std::string id;
  std::string channel;
  std::string label;
  std::string version;
  std::string url;
  std::string downloaded_at;
  uint64_t size = 0;
  uint64_t fetched_bytes = 0;  // bytes its download transferred: less than `size` after a delta
};

// Writes `meta` as "meta.json" text to the file `path` (an ImageDir's `meta`, or one in a
// directory about to be renamed); an empty `downloaded_at` is stored as the current time.
bool write_image_meta_file(const std::filesystem::path& path, const ImageMeta& meta);
// The "meta.json" text of `meta`, as write_image_meta_file writes it.
std::string image_meta_text(const ImageMeta& meta);
// Fills `meta` from the text of a "meta.json"; false when it is not a JSON object.
// ImageDir::inspect reads it for an image directory.
bool parse_image_meta(std::string_view text, const std::string& id, ImageMeta& meta);

// The metadata an install records for `entry`: its id, channel, label, version, url and size.
ImageMeta meta_from_entry(const IndexEntry& entry);
