/*
 * Pins the layout of the state directory and the rule for image ids. The path functions only join
 * names, which is why a directory that does not exist will do, and the id check decides which
 * names may become a directory below images.
 */
#include "store/state_paths.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

TEST(StatePaths, ComposeWithoutTouchingDisk) {
  const fs::path s = "/nonexistent/state";
  EXPECT_EQ(fs::path("/nonexistent/state/images"), images_dir(s));
  EXPECT_EQ(fs::path("/nonexistent/state/images/a"), image_dir(s, "a"));
  EXPECT_EQ(fs::path("/nonexistent/state/images/a/meta.json"), meta_path(s, "a"));
  EXPECT_EQ(fs::path("/nonexistent/state/images/a/base.qcow2"), base_image_path(s, "a"));
  EXPECT_EQ(fs::path("/nonexistent/state/images/a/base.qcow2.sha256"), checksum_path(s, "a"));
}

TEST(IsValidImageId, Alphabet) {
  // The length limit lies between 64 and 65 characters. Dots are fine inside an id but not in
  // front, which rules out "..", and the string with a null byte is built with its length because
  // a plain literal would end at "a".
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"a..b", true},
      // Read as an option on the command line, so never an id.
      {"-x", false},
      {"-", false},
      {"--help", false},
      {"x-", true},
      {"+", true},
      {"beta_1.2+rc", true},
      {"Z9", true},
      {"", false},
      {std::string(65, 'x'), false},
      {".", false},
      {"..", false},
      {".x", false},
      {"a/b", false},
      {"../x", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a\x7f", false},
      {"a~", false},
      {"a=b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, is_valid_image_id(c.id)) << '"' << c.id << '"';
}
