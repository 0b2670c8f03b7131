#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Ids of the installed images, sorted byte-wise ascending.
std::vector<std::string> list_local_image_ids(const std::filesystem::path& state_dir);
