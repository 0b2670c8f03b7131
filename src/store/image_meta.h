#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/image_meta.h"
#include "base/index_entry.h"

// Writes "meta.json" of `meta.id`; an empty `downloaded_at` is stored as the current time.
bool write_image_meta(const std::filesystem::path& state_dir, const ImageMeta& meta);
// Writes `meta` as "meta.json" text to the file `path`, for a directory about to be renamed.
bool write_image_meta_file(const std::filesystem::path& path, const ImageMeta& meta);
// Reads "meta.json" of `id`; false when it is missing or not a JSON object.
bool read_image_meta(const std::filesystem::path& state_dir, const std::string& id,
                     ImageMeta& meta);

// Fills `meta` from the text of a "meta.json"; false when it is not a JSON object.
bool parse_image_meta(const std::string& text, const std::string& id, ImageMeta& meta);

// The metadata an install records for `entry`: its id, channel, label, version, url and size.
ImageMeta meta_from_entry(const IndexEntry& entry);
