#include "store/state_paths.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "store/image_queries.h"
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
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"a..b", true},
      {"-x", true},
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

TEST(ImageExists, RegularBaseImageLinksFollowed) {
  const struct {
    const char* what;
    std::string id;
    std::function<void(const fs::path& dir, const fs::path& outside)> make;
    bool exists;
  } cases[] = {
      {"regular file", "a",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2", "x"); }, true},
      {"directory", "a",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d / "base.qcow2"); }, false},
      {"link to a file", "a",
       [](const fs::path& d, const fs::path& o) {
         write_test_file(o / "img", "x");
         fs::create_directories(d);
         fs::create_symlink(o / "img", d / "base.qcow2");
       },
       true},
      {"link to a directory", "a",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(o / "dir");
         fs::create_directories(d);
         fs::create_symlink(o / "dir", d / "base.qcow2");
       },
       false},
      {"dangling link", "a",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(d);
         fs::create_symlink(o / "missing", d / "base.qcow2");
       },
       false},
      {"only a partial download", "a",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2.part", "x"); },
       false},
      {"image directory is a link", "a",
       [](const fs::path& d, const fs::path& o) {
         write_test_file(o / "real" / "base.qcow2", "x");
         fs::create_directories(d.parent_path());
         fs::create_symlink(o / "real", d);
       },
       true},
      {"hidden name", ".a",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2", "x"); }, false},
      {"name with a space", "a b",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2", "x"); }, false},
      {"no directory", "a", [](const fs::path&, const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path() / "state";
    c.make(image_dir(state, c.id), tmp.path());
    EXPECT_EQ(c.exists, image_exists(state, c.id)) << c.what;
  }
}

TEST(InstalledChecksum, FirstTokenOfInstalledImage) {
  const struct {
    const char* what;
    bool installed;
    const char* checksum;  // nullptr: no checksum file; "/": a directory
    const char* expected;
  } cases[] = {
      {"sha256sum form", true, "abc123  base.qcow2\n", "abc123"},
      {"CRLF", true, "abc123\r\n", "abc123"},
      {"leading blank lines", true, "\n\n  abc123 x\n", "abc123"},
      {"not a digest, still the token", true, "NotHex", "NotHex"},
      {"only blanks", true, " \t\r\n", ""},
      {"empty", true, "", ""},
      {"no checksum file", true, nullptr, ""},
      {"checksum is a directory", true, "/", ""},
      {"not installed", false, "abc123  base.qcow2\n", ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path();
    fs::create_directories(image_dir(state, "img"));
    if (c.installed) write_test_file(base_image_path(state, "img"), "x");
    if (c.checksum != nullptr && std::string(c.checksum) == "/")
      fs::create_directories(checksum_path(state, "img"));
    else if (c.checksum != nullptr)
      write_test_file(checksum_path(state, "img"), c.checksum);
    EXPECT_EQ(c.expected, installed_checksum(state, "img")) << c.what;
  }
}

TEST(HasSavedState, DiskOrBootEnvironment) {
  const struct {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    bool saved;
  } cases[] = {
      {"disk", [](const fs::path& d) { write_test_file(d / "disk.qcow2", ""); }, true},
      {"boot environment", [](const fs::path& d) { write_test_file(d / "uboot-env.img", ""); },
       true},
      {"disk as a directory", [](const fs::path& d) { fs::create_directories(d / "disk.qcow2"); },
       true},
      {"image-id alone", [](const fs::path& d) { write_test_file(d / "image-id", "x"); }, false},
      {"dangling disk link",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(d / "missing", d / "disk.qcow2");
       },
       false},
      {"nothing", [](const fs::path& d) { fs::create_directories(d); }, false},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    c.make(image_dir(tmp.path(), "img"));
    EXPECT_EQ(c.saved, has_saved_state(tmp.path(), "img")) << c.what;
  }
}

TEST(PartialSize, SizeOrZero) {
  ScopedTempDir tmp;
  const fs::path& state = tmp.path();
  write_test_file(image_dir(state, "some") / "base.qcow2.part", "12345");
  fs::create_directories(image_dir(state, "dir") / "base.qcow2.part");
  fs::create_directories(image_dir(state, "none"));
  EXPECT_EQ(5u, partial_size(state, "some"));
  EXPECT_EQ(0u, partial_size(state, "dir"));
  EXPECT_EQ(0u, partial_size(state, "none"));
  EXPECT_EQ(0u, partial_size(state, "missing"));
}
