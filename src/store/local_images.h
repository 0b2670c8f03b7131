#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Ids of the installed images, sorted byte-wise ascending.
std::vector<std::string> list_local_image_ids(const std::filesystem::path& state_dir);

// Names in the "images" directory that are acceptable image ids, sorted byte-wise ascending;
// whether each holds an installed image is left to the caller.
std::vector<std::string> list_image_dir_names(const std::filesystem::path& state_dir);
