#pragma once

#include <filesystem>
#include <string>

#include "fetch/zsync_control.h"

// True when the real zsyncmake is installed.
bool zsyncmake_available();

// The control file that zsyncmake writes for `file`, naming `url`; `block_size` 0 leaves the
// choice to zsyncmake. Empty when zsyncmake fails.
std::string make_zsync_control(const std::filesystem::path& file, const std::string& url,
                               unsigned block_size = 0);

// Writes `bytes` to `file` and parses the control file zsyncmake makes for it into `control`;
// false with `error` when either fails.
bool publish_with_control(const std::filesystem::path& file, const std::string& bytes,
                          ZsyncControl& control, std::string& error);
