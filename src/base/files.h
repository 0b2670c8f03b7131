#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The most a small state file (settings, checksum, "meta.json", resume record) may hold.
inline constexpr uint64_t kSmallFileLimit = uint64_t{1} << 20;

// Why a file operation failed: the system's error number and its text. A file to read that is
// there but of another kind has code 0 and a reason saying what it is ("a FIFO, not a regular
// file").
struct FileError {
  int code = 0;
  std::string reason;
};

// What a file of mode `mode` is, for a message: "a directory", "a FIFO", "a character device",
// "a block device", "a socket", "a regular file".
const char* file_kind_text(unsigned mode);

// The one way a file the launcher reads is opened: links followed, never waiting for a FIFO's
// writer or a device, never taking a controlling terminal. Returns the descriptor of a regular
// file, else -1 with `error` set (a FIFO, a device or a directory is refused once open).
int open_regular_file(const std::filesystem::path& path, FileError& error);
// As open_regular_file, for `name` relative to the open directory `dir_fd`.
int open_regular_file_at(int dir_fd, const char* name, FileError& error);

// Reads the rest of the open regular file `fd` into `out`; false, with `out` untouched and
// `error` set, when a read fails or it holds more than `max_size`. `fd` stays open.
bool read_open_file(int fd, std::string& out, uint64_t max_size, FileError& error);

// Reads the whole regular file at `path` (links followed) into `out`. False, with `out`
// untouched, when it cannot be opened, is not a regular file or holds more than `max_size`.
bool read_file(const std::filesystem::path& path, std::string& out,
               uint64_t max_size = kSmallFileLimit);
// As read_file, with why it failed in `error`.
bool read_file(const std::filesystem::path& path, std::string& out, uint64_t max_size,
               FileError& error);

// As read_file, for `name` relative to the open directory `dir_fd`.
bool read_file_at(int dir_fd, const char* name, std::string& out,
                  uint64_t max_size = kSmallFileLimit);

// True when `path` is a regular file holding exactly `content`; read in pieces, never whole.
bool file_holds(const std::filesystem::path& path, const std::string& content);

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
