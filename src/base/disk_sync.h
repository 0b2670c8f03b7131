#pragma once

#include <filesystem>
#include <string>

// Flushes the open file `fd` to stable storage (its data only when `data_only`). A file system
// that cannot flush (EINVAL) counts as flushed; false with `error` (the system's text) otherwise.
bool flush_to_disk(int fd, bool data_only, std::string& error);

// Flushes the entries of the directory `dir`, so that renames and deletions in it survive a
// power cut. Same rules as flush_to_disk.
bool sync_directory(const std::filesystem::path& dir, std::string& error);

// Flushes the data of the file at `path`, opened without following a link.
bool sync_file_data(const std::filesystem::path& path, std::string& error);
