/*
 * Opens, reads, compares and replaces files for callers that must not block on odd file kinds or
 * leave half-written content. Reads go through one open step that accepts regular files only, then
 * a loop capped at the caller's maximum size. Writes are staged in a temporary beside the target,
 * flushed, renamed over it, and the directory is flushed last. Failures are reported through
 * FileError, mostly from errno, so errno has to be read before any cleanup call.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/disk_sync.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace {

// A FIFO or a device must neither block the open nor be read to its endless end.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void set_error(FileError& error, int code) {
  error.code = code;
  error.reason = std::strerror(code);
}

// Takes over fd: it is either returned or closed here. The kind is checked on the open descriptor,
// so replacing the path afterwards changes nothing. A wrong kind sets code 0, as no system call
// failed.
int checked_regular(int fd, FileError& error) {
  if (fd < 0) {
    set_error(error, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Recorded before the close, which may overwrite errno.
    set_error(error, errno);
    ::close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  error.code = 0;
  error.reason = std::string(file_kind_text(st.st_mode)) + ", not a regular file";
  return -1;
}

bool read_and_close(int fd, std::string& out, uint64_t max_size, FileError& error) {
  // The opener has already filled in the error for a negative fd.
  if (fd < 0) return false;
  const bool ok = read_open_file(fd, out, max_size, error);
  ::close(fd);
  return ok;
}

}  // namespace

const char* file_kind_text(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

int open_regular_file(const fs::path& path, FileError& error) {
  return checked_regular(::open(path.c_str(), kReadFlags), error);
}

int open_regular_file_at(int dir_fd, const char* name, FileError& error) {
  return checked_regular(::openat(dir_fd, name, kReadFlags), error);
}

// Reads from the descriptor's current position and leaves it open for the caller. On failure `out`
// keeps its old content, since it is assigned only at the end.
bool read_open_file(int fd, std::string& out, uint64_t max_size, FileError& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_error(error, errno);
    return false;
  }
  const auto too_large = [&] {
    error.code = EFBIG;
    error.reason = "larger than " + format_size(max_size);
    return false;
  };
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large();
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  // The content never exceeds max_size, so the subtraction below cannot wrap: with a maximum of
  // 100 and 90 bytes held, a read of 20 is refused because 20 > 10. A file that reports size 0 is
  // read until read returns 0.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(error, errno);
      return false;
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (static_cast<uint64_t>(n) > max_size - content.size()) return too_large();
    content.append(buf, static_cast<size_t>(n));
    // Read to the size fstat gave: no further call needed to find the end.
    if (st.st_size > 0 && content.size() == static_cast<uint64_t>(st.st_size)) break;
  }
  out = std::move(content);
  return true;
}

bool read_file(const fs::path& path, std::string& out, uint64_t max_size, FileError& error) {
  return read_and_close(open_regular_file(path, error), out, max_size, error);
}

bool read_file(const fs::path& path, std::string& out, uint64_t max_size) {
  FileError ignored;
  return read_file(path, out, max_size, ignored);
}

bool read_file_at(int dir_fd, const char* name, std::string& out, uint64_t max_size) {
  FileError ignored;
  return read_and_close(open_regular_file_at(dir_fd, name, ignored), out, max_size, ignored);
}

bool file_holds(const fs::path& path, const std::string& content) {
  FileError ignored;
  const int fd = open_regular_file(path, ignored);
  if (fd < 0) return false;
  struct stat st;
  // A different size settles the answer without reading.
  bool same = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == content.size();
  char buf[65536];
  size_t done = 0;
  while (same) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the file counts as equal only if all of the content was matched by then.
      same = n == 0 && done == content.size();
      break;
    }
    const size_t got = static_cast<size_t>(n);
    // The length test comes first: it keeps memcmp inside `content` when the file has grown since
    // fstat.
    same = got <= content.size() - done && std::memcmp(buf, content.data() + done, got) == 0;
    done += got;
  }
  ::close(fd);
  return same;
}

static bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, and the caller reports errno.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The temporary sits in the target's directory, so the later rename stays on one file system:
// "config" in process 42 becomes "config.tmp42". Stagings of one path within a process share that
// name, so one must be landed or discarded before the next starts. On success the caller owns the
// temporary; on failure it is already removed.
bool stage_file(const fs::path& path, const std::string& content, StagedFile& staged,
                FileError& error) {
  staged.target = path;
  staged.temporary = path;
  staged.temporary += ".tmp" + std::to_string(static_cast<long long>(getpid()));
  const fs::path& tmp = staged.temporary;
  // A temporary left by a dead process of the same id, or a link planted in its place, goes
  // first; the exclusive create then never writes through a link.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_error(error, errno);
    return false;
  }
  bool ok = write_all(fd, content);
  if (!ok) set_error(error, errno);
  std::string why;
  // Flushed before any rename, or a power cut could leave the new name with incomplete data. The
  // error code is the errno that flush_to_disk leaves behind.
  if (ok && !flush_to_disk(fd, false, why)) {
    ok = false;
    set_error(error, errno);
  }
  // A failed close can lose written data too, so it counts as a failed write.
  if (::close(fd) != 0 && ok) {
    ok = false;
    set_error(error, errno);
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// The rename replaces the target in one step, so readers see the old content or the new. The
// temporary is gone after either outcome.
bool land_staged_file(const StagedFile& staged, FileError& error) {
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) == 0) return true;
  set_error(error, errno);
  ::unlink(staged.temporary.c_str());
  return false;
}

void discard_staged_file(const StagedFile& staged) {
  // An empty name means nothing was staged.
  if (!staged.temporary.empty()) ::unlink(staged.temporary.c_str());
}

bool write_file_atomic(const fs::path& path, const std::string& content, FileError& error) {
  StagedFile staged;
  if (!stage_file(path, content, staged, error) || !land_staged_file(staged, error)) return false;
  std::string why;
  // Makes the rename itself durable. When this fails the result is false although the target
  // already holds the new content.
  if (sync_directory(path.parent_path(), why)) return true;
  set_error(error, errno);
  return false;
}

bool write_file_atomic(const fs::path& path, const std::string& content) {
  FileError ignored;
  return write_file_atomic(path, content, ignored);
}

bool move_path(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link is still moved. A source that does not exist
  // counts as success.
  fs::file_status st = fs::symlink_status(from, ec);
  if (ec || !fs::exists(st)) return true;
  fs::rename(from, to, ec);
  if (ec) {
    error = "cannot move " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // A missing file and an empty one both give 0.
  return ec ? 0 : static_cast<uint64_t>(size);
}
