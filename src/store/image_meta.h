#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct ImageMeta {
  std::string id;
  std::string channel;
  std::string label;
  std::string version;
  std::string url;
  std::string downloaded_at;
  uint64_t size = 0;
};

bool write_image_meta(const std::filesystem::path& state_dir, const ImageMeta& meta);
bool read_image_meta(const std::filesystem::path& state_dir, const std::string& id,
                     ImageMeta& meta);
