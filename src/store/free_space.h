#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The room a download asks for beyond the bytes still to come.
inline constexpr uint64_t kFreeSpaceMargin = 67108864;  // 64 MiB

// True when the file system holding `dir` has room for `remaining` bytes plus the margin, or
// cannot be asked. Otherwise false with "not enough disk space: <needed> needed, <free> free in
// <state_dir>".
bool check_free_space(const std::filesystem::path& dir, uint64_t remaining,
                      const std::filesystem::path& state_dir, std::string& error);
