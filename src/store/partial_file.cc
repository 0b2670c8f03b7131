/*
 * Writes the partial file of an image directory, either appended in sequence or placed at offsets.
 * An open function sets up the PartialFile that the write functions need, and its destructor
 * closes whatever is still open. Write-back is started early during writing, but only the
 * fdatasync calls wait until the data is on disk. The size queries work from the path and need no
 * open file.
 */
#include "store/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "store/segment_record.h"

namespace {

constexpr uint64_t kWriteBehindStep = uint64_t{32} << 20;

}  // namespace

PartialFile::~PartialFile() { close_partial_file(*this); }

bool open_partial_file(const ImageDir& dir, bool append, PartialFile& file, std::string& error) {
  close_partial_file(file);
  const char* path = dir.partial.c_str();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path, flags, 0666);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP. A fresh start deletes the link, not its
  // target, and tries once more; an append reports the error.
  if (fd < 0 && errno == ELOOP && !append && ::unlink(path) == 0) fd = ::open(path, flags, 0666);
  if (fd < 0) {
    file.open_error = errno;
    error = "cannot write " + dir.partial.string() + ": " + std::strerror(file.open_error);
    return false;
  }
  file.fd = fd;
  file.size = 0;
  struct stat st {};
  if (append && ::fstat(fd, &st) == 0 && st.st_size > 0)
    file.size = static_cast<uint64_t>(st.st_size);
  file.queued = file.size;
  return true;
}

// `size` grows with each accepted piece: if 60 of 100 bytes land before the disk fills, it has
// grown by 60 when this returns false.
bool append_partial_file(PartialFile& file, const char* data, size_t size, int& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(file.fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error is a failure, not a full disk.
      error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
    file.size += static_cast<uint64_t>(n);
  }
  // Starts write-back without waiting once 32 MiB have gathered, so less is left for the final
  // flush. The result is ignored because this promises no durability.
  if (file.size - file.queued >= kWriteBehindStep) {
    ::sync_file_range(file.fd, static_cast<off_t>(file.queued),
                      static_cast<off_t>(file.size - file.queued), SYNC_FILE_RANGE_WRITE);
    file.queued = file.size;
  }
  return true;
}

bool open_partial_file_in_place(const ImageDir& dir, PartialFile& file, std::string& error) {
  close_partial_file(file);
  // No O_TRUNC, so existing bytes stay; no O_APPEND, because Linux would then make pwrite append
  // whatever its offset.
  const int fd = ::open(dir.partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    file.open_error = errno;
    error = "cannot write " + dir.partial.string() + ": " + std::strerror(file.open_error);
    return false;
  }
  file.fd = fd;
  struct stat st {};
  file.size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  file.queued = file.size;
  return true;
}

bool write_partial_file_at(const PartialFile& file, uint64_t offset, const char* data, size_t size,
                           int& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// May copy less than `size`, so the caller has to look at the count; -1 leaves the reason in
// errno.
long copy_into_partial_file(const PartialFile& file, uint64_t offset, int from,
                            uint64_t from_offset, size_t size) {
  loff_t in = static_cast<loff_t>(from_offset), out = static_cast<loff_t>(offset);
  return static_cast<long>(::copy_file_range(from, &in, file.fd, &out, size, 0));
}

void write_back_partial_file(const PartialFile& file, uint64_t offset, uint64_t end) {
  // An empty range must not get through: sync_file_range takes length 0 as everything up to the
  // end of the file.
  if (end > offset)
    ::sync_file_range(file.fd, static_cast<off_t>(offset), static_cast<off_t>(end - offset),
                      SYNC_FILE_RANGE_WRITE);
}

bool flush_partial_file(const PartialFile& file, int& error) {
  if (::fdatasync(file.fd) == 0) return true;
  error = errno;
  return false;
}

bool truncate_partial_file(const ImageDir& dir, uint64_t size, std::string& error) {
  PartialFile file;
  if (!open_partial_file_in_place(dir, file, error)) return false;
  if (::ftruncate(file.fd, static_cast<off_t>(size)) == 0 && ::fdatasync(file.fd) == 0) return true;
  error = "cannot write " + dir.partial.string() + ": " + std::strerror(errno);
  return false;
}

bool close_partial_file(PartialFile& file) {
  if (file.fd < 0) return true;
  const bool closed = ::close(file.fd) == 0;
  // Cleared even when close fails, since Linux has released the number by then and a second close
  // could hit another file.
  file.fd = -1;
  return closed;
}

uint64_t partial_bytes_on_disk(const ImageDir& dir) {
  struct stat st {};
  if (::lstat(dir.partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks counts 512-byte units. A sparse 1 GiB file with 8 blocks gives 4096, while a
  // 100-byte file with 8 blocks is capped at 100.
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return std::min(allocated, static_cast<uint64_t>(st.st_size));
}

uint64_t partial_bytes_in_place(const ImageDir& dir) {
  struct stat st {};
  if (::lstat(dir.partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::string record;
  // Writes at offsets can leave gaps, so a record that parses is preferred to the file's length.
  SegmentLayout layout;
  if (read_file(dir.resume_record, record) && parse_segment_record(record, 0, layout))
    return bytes_in_place(layout);
  return static_cast<uint64_t>(st.st_size);
}

bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT; }
