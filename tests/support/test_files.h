#pragma once

#include <filesystem>
#include <string>

// Writes `content` to `path` byte for byte, creating missing parent directories.
void write_test_file(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`; empty when it cannot be read.
std::string read_test_file(const std::filesystem::path& path);
