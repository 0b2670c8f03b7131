#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The most a small state file (settings, checksum, "meta.json", resume record) may hold.
inline constexpr uint64_t kSmallFileLimit = uint64_t{1} << 20;

// Reads the whole regular file at `path` (links followed) into `out`. False, with `out`
// untouched, when it cannot be opened, is not a regular file or holds more than `max_size`.
bool read_file(const std::filesystem::path& path, std::string& out,
               uint64_t max_size = kSmallFileLimit);

// As read_file, for `name` relative to the open directory `dir_fd`.
bool read_file_at(int dir_fd, const char* name, std::string& out,
                  uint64_t max_size = kSmallFileLimit);

// True when `path` is a regular file holding exactly `content`; read in pieces, never whole.
bool file_holds(const std::filesystem::path& path, const std::string& content);

// Why a file operation failed: the system's error number and its text.
struct FileError {
  int code = 0;
  std::string reason;
};

// Replaces `path` with `content` through a sibling "<name>.tmp<pid>", flushed to disk before
// its rename, and the directory flushed after it. False when any step failed; the target then
// holds its old content, or (a failed directory flush) the new content not known to be durable.
bool write_file_atomic(const std::filesystem::path& path, const std::string& content);
bool write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       FileError& error);

// A file written and flushed under its temporary name "<name>.tmp<pid>", not yet in place.
struct StagedFile {
  std::filesystem::path target;
  std::filesystem::path temporary;
};

// The first half of write_file_atomic: `content` written to the temporary and flushed. False
// with `error`, and no temporary left, when a step failed.
bool stage_file(const std::filesystem::path& path, const std::string& content, StagedFile& staged,
                FileError& error);
// Renames the staged temporary onto its target; the caller flushes the directory.
bool land_staged_file(const StagedFile& staged, FileError& error);
// Deletes a temporary that is not to land.
void discard_staged_file(const StagedFile& staged);

// Renames `from` to `to`; a missing source counts as moved. `error` is set only on failure.
bool move_path(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string& error);

// The size of the file at `path` (links followed); 0 when it cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);
