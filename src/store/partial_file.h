#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/image_dir.h"

// The partial file of one image directory, open for a transfer to append to; closed when the
// record goes out of scope.
struct PartialFile {
  int fd = -1;
  uint64_t size = 0;    // bytes the file holds
  uint64_t queued = 0;  // bytes handed to write-behind so far
  int open_error = 0;   // errno of a failed open
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();
};

// Opens the partial file of `dir` without following a link, appending when `append` and
// truncated otherwise; a link where a fresh download starts is deleted. False with
// "cannot write <path>: <reason>" (and `open_error`) when it cannot be opened.
bool open_partial_file(const ImageDir& dir, bool append, PartialFile& file, std::string& error);

// Writes all of `data`, starting the write-back of every further 32 MiB so that the final flush
// waits for the tail only. False with `error` set to the errno of the failed write.
bool append_partial_file(PartialFile& file, const char* data, size_t size, int& error);

// Opens the partial file of `dir` for reads and writes at offsets, as a download in segments or
// a delta update makes them: created when missing, never truncated, no link followed.
bool open_partial_file_in_place(const ImageDir& dir, PartialFile& file, std::string& error);

// Writes all of `data` at `offset`; false with `error` set to the errno of the failed write.
bool write_partial_file_at(const PartialFile& file, uint64_t offset, const char* data, size_t size,
                           int& error);

// Copies `size` bytes of the open file `from` at `from_offset` to `offset` in the kernel; the
// bytes copied (0 at the end of `from`), or -1 with errno set, as copy_file_range.
long copy_into_partial_file(const PartialFile& file, uint64_t offset, int from,
                            uint64_t from_offset, size_t size);

// Starts the write-back of the bytes from `offset` to `end`, so that the final flush waits for
// less; errors are left to that flush.
void write_back_partial_file(const PartialFile& file, uint64_t offset, uint64_t end);

// Flushes the file's data, before a record says that bytes of it are whole; false with `error`.
bool flush_partial_file(const PartialFile& file, int& error);

// Cuts the partial file of `dir` to its first `size` bytes, following no link; false with `error`.
bool truncate_partial_file(const ImageDir& dir, uint64_t size, std::string& error);

// Closes the file; false when the close reported an error.
bool close_partial_file(PartialFile& file);

// The bytes of the partial file of `dir` that the file system holds: a file written in segments
// takes no room for the holes between them. 0 when there is no partial file.
uint64_t partial_bytes_on_disk(const ImageDir& dir);

// The image bytes the partial file of `dir` holds that a resume keeps: its whole segments, when
// the resume record names segments, else all it holds. 0 when there is no partial file.
uint64_t partial_bytes_in_place(const ImageDir& dir);

// A full file system; EFBIG (a file size limit) is not: freeing space would not help.
bool is_disk_full(int error);
