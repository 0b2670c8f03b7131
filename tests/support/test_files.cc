#include "support/test_files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace fs = std::filesystem;

void write_test_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // A fixture that silently failed to appear would make later expectations meaningless.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_test_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Streaming the buffer turns a failed read (a directory) into a stream state, not an exception.
  if (in.is_open()) content << in.rdbuf();
  return content.str();
}

std::string test_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string digest_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return sha256_hex(h);
}
