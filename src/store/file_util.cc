/*
 * Reads, replaces and moves whole files, and does small text jobs: trimming, taking the first
 * word, formatting sizes and timestamps. The functions share no state. File errors come back
 * through the return value, with the filesystem calls given an error_code instead of throwing.
 */
#include "store/file_util.h"

#include <stdio.h>
#include <time.h>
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
  // The last block can be short: read() then fails, yet gcount() is still positive, so the tail is
  // kept. A 20000-byte file gives 16384 bytes, then 3616, and the next read yields 0 and ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    content.append(buf, static_cast<size_t>(in.gcount()));
  out = std::move(content);
  return true;
}

bool write_file_atomic(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  // The process id keeps two processes off each other's temporary file.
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
  // The link itself is examined, not its target, so a dangling symlink still counts as present and
  // is moved.
  fs::file_status st = fs::symlink_status(from, ec);
  if (ec || !fs::exists(st)) return true;
  fs::rename(from, to, ec);
  if (ec) {
    error = "cannot move " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size() && is_blank(s[begin])) ++begin;
  // An all-blank string has to leave here: the backward loop below has no bound of its own and
  // stops only at a non-blank character.
  if (begin == s.size()) return std::string();
  size_t end = s.size();
  while (is_blank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string first_token(const std::string& s) {
  std::string t = trim(s);
  size_t cut = 0;
  while (cut < t.size() && !is_blank(t[cut])) ++cut;
  t.resize(cut);
  return t;
}

// The unit is chosen before rounding, so 1048575 bytes is still below the MB limit and prints as
// "1024 KB".
std::string format_size(uint64_t n) {
  char buf[32];
  const double value = static_cast<double>(n);
  if (n >= (uint64_t{1} << 30)) {
    snprintf(buf, sizeof buf, "%.1f GB", value / 1073741824.0);
  } else if (n >= (uint64_t{1} << 20)) {
    snprintf(buf, sizeof buf, "%.0f MB", value / 1048576.0);
  } else if (n < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else {
    snprintf(buf, sizeof buf, "%.0f KB", value / 1024.0);
  }
  return buf;
}

std::string utc_timestamp() {
  time_t now = time(nullptr);
  struct tm parts;
  char buf[32];
  if (gmtime_r(&now, &parts) == nullptr) return std::string();
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buf, n);
}
