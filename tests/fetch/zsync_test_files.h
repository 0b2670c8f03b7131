#pragma once

#include <filesystem>
#include <string>

// True when the real zsyncmake is installed.
bool zsyncmake_available();

// The control file that zsyncmake writes for `file`, naming `url`; `block_size` 0 leaves the
// choice to zsyncmake. Empty when zsyncmake fails.
std::string make_zsync_control(const std::filesystem::path& file, const std::string& url,
                               unsigned block_size = 0);
