#pragma once

#include <filesystem>
#include <string>

bool remove_image(const std::filesystem::path& state_dir, const std::string& id,
                  std::string& error);
bool reset_image(const std::filesystem::path& state_dir, const std::string& id,
                 std::string& error);
