#pragma once

#include <filesystem>
#include <string>

#include "store/image_dir.h"

bool remove_image(const std::filesystem::path& state_dir, const std::string& id,
                  std::string& error);
bool reset_image(const std::filesystem::path& state_dir, const std::string& id, std::string& error);
// reset_image of an image directory already named.
bool reset_saved_state(const ImageDir& dir, std::string& error);
