#pragma once

#include <cstdint>
#include <string>

// What "meta.json" records about one installed image.
struct ImageMeta {
  std::string id;
  std::string channel;
  std::string label;
  std::string version;
  std::string url;
  std::string downloaded_at;
  uint64_t size = 0;
};
