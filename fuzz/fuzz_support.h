#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Reports the broken expectation and aborts, so that the fuzzer keeps the input as a crash.
void fuzz_check(bool ok, const char* expectation);

// A state directory private to this process, removed when it exits.
const std::filesystem::path& fuzz_state_dir();

// Replaces `path` with exactly `content`, without going through the code under test.
void fuzz_write_file(const std::filesystem::path& path, const std::string& content);

inline std::string fuzz_input(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
