#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Writes `content` to `path` byte for byte, creating missing parent directories.
void write_test_file(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`; empty when it cannot be read.
std::string read_test_file(const std::filesystem::path& path);

// `n` pseudo-random bytes, the same for the same `seed`.
std::string test_bytes(size_t n, uint32_t seed);

// SHA-256 of `bytes` in lowercase hexadecimal.
std::string digest_of(const std::string& bytes);
