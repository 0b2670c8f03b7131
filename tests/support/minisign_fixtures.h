#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/minisign.h"
#include "support/test_files.h"

// Made by tests/support/make_minisign_fixtures.sh with the real minisign tool: "index.json"
// signed by key "a" at kSignedAt in both forms, and by key "b" a minute later.
inline const std::filesystem::path kMinisignFixtures =
    std::filesystem::path(WRENHOLLOW_TEST_SUPPORT_DIR) / "minisign";
inline constexpr int64_t kSignedAt = 1790000000;
inline constexpr int64_t kNow = kSignedAt + 3600;

inline std::string fixture(const std::string& name) {
  return read_test_file(kMinisignFixtures / name);
}

inline MinisignKey fixture_key(const std::string& name) {
  MinisignKey key;
  std::string error;
  EXPECT_TRUE(parse_public_key(fixture(name), key, error)) << name << ": " << error;
  return key;
}
