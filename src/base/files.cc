#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/disk_sync.h"

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  // istream::read turns a failing read (a directory opens but cannot be read) into a stream
  // state; reading the buffer directly would let that escape as an exception.
  std::string content;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    content.append(buf, static_cast<size_t>(in.gcount()));
  out = std::move(content);
  return true;
}

static bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_file_atomic(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(static_cast<long long>(getpid()));
  // A temporary left by a dead process of the same id, or a link planted in its place, goes
  // first; the exclusive create then never writes through a link.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string error;
  bool ok = write_all(fd, content) && flush_to_disk(fd, false, error);
  // A failed close can lose written data too, so it counts as a failed write.
  if (::close(fd) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return sync_directory(path.parent_path(), error);
}

bool move_path(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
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
  return ec ? 0 : static_cast<uint64_t>(size);
}
