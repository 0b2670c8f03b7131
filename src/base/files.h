#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Reads the whole file at `path` into `out`; false (and `out` untouched) when it cannot be opened.
bool read_file(const std::filesystem::path& path, std::string& out);

// Replaces `path` with `content` through a sibling "<name>.tmp<pid>", flushed to disk before
// its rename, and the directory flushed after it. False when any step failed; the target then
// holds its old content, or (a failed directory flush) the new content not known to be durable.
bool write_file_atomic(const std::filesystem::path& path, const std::string& content);

// Renames `from` to `to`; a missing source counts as moved. `error` is set only on failure.
bool move_path(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string& error);

// The size of the file at `path` (links followed); 0 when it cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);
