#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Reads the whole file at `path` into `out`; false (and `out` untouched) when it cannot be opened.
bool read_file(const std::filesystem::path& path, std::string& out);

// Replaces `path` with `content` through a sibling "<name>.tmp<pid>" and a rename.
bool write_file_atomic(const std::filesystem::path& path, const std::string& content);

// Renames `from` to `to`; a missing source counts as moved. `error` is set only on failure.
bool move_path(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string& error);

std::string trim(const std::string& s);
std::string first_token(const std::string& s);

// 512 B, 40 KB, 700 MB, 1.5 GB (units of 1024).
std::string format_size(uint64_t n);

// The current time in UTC, such as 2024-05-01T12:34:56Z.
std::string utc_timestamp();
