#include "base/files.h"

#include <unistd.h>

#include <fstream>
#include <system_error>
#include <utility>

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

bool write_file_atomic(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(static_cast<long long>(getpid()));
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  // A failed close can lose buffered data too, so it counts as a failed write.
  if (out) out.close();
  std::error_code ec;
  if (!out) {
    out.close();
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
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
