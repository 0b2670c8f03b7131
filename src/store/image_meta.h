#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/image_meta.h"

bool write_image_meta(const std::filesystem::path& state_dir, const ImageMeta& meta);
bool read_image_meta(const std::filesystem::path& state_dir, const std::string& id,
                     ImageMeta& meta);
