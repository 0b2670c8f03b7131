#include "store/image_removal.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "store/state_paths.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A state directory beside a directory "outside" that nothing may touch.
struct RemovalFixture : ::testing::Test {
  ScopedTempDir tmp;
  fs::path state = tmp.path() / "state";
  fs::path outside = tmp.path() / "outside";

  void SetUp() override {
    put(outside / "keep.txt", "keep");
    put(outside / "sub" / "deep.txt", "deep");
    fs::create_directories(images_dir(state));
  }
  void expect_outside_intact() {
    EXPECT_EQ("keep", get(outside / "keep.txt"));
    EXPECT_EQ("deep", get(outside / "sub" / "deep.txt"));
  }
  void install(const std::string& id) {
    put(base_image_path(state, id), "image");
    put(checksum_path(state, id), "abc  base.qcow2\n");
  }
};

}  // namespace

TEST_F(RemovalFixture, RemoveErrors) {
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"../x", "invalid image id"},
      {"", "invalid image id"},
      {"..", "invalid image id"},
      {"a/b", "invalid image id"},
      {"nothere", "no such image: nothere"},
  };
  put(state / "x" / "base.qcow2", "not an image directory");
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(remove_image(state, c.id, error)) << c.id;
    EXPECT_EQ(c.error, error);
  }
  EXPECT_TRUE(fs::exists(state / "x" / "base.qcow2"));
}

TEST_F(RemovalFixture, RemovesWholeDirectoryEvenWithoutImage) {
  install("full");
  put(image_dir(state, "full") / "disk.qcow2", "d");
  put(image_dir(state, "full") / "base.qcow2.part", "p");
  put(meta_path(state, "full"), "{}");
  put(image_dir(state, "partial") / "base.qcow2.part", "p");
  put(image_dir(state, "saved") / "uboot-env.img", "u");
  install("other");
  std::string error;
  for (const char* id : {"full", "partial", "saved"}) {
    EXPECT_TRUE(remove_image(state, id, error)) << id << ": " << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(image_dir(state, id)))) << id;
  }
  EXPECT_TRUE(image_exists(state, "other"));
}

TEST_F(RemovalFixture, ClearsOnlyMatchingLastId) {
  install("beta");
  install("gamma");
  put(state / "settings", "last_id=beta\nssh_port=2222\n# note\n");
  std::string error;
  ASSERT_TRUE(remove_image(state, "gamma", error)) << error;
  EXPECT_EQ("last_id=beta\nssh_port=2222\n# note\n", get(state / "settings"));
  ASSERT_TRUE(remove_image(state, "beta", error)) << error;
  EXPECT_EQ("ssh_port=2222\n", get(state / "settings"));
}

TEST_F(RemovalFixture, LinkedImageDirectoryLosesOnlyTheLink) {
  put(outside / "base.qcow2", "outside image");
  fs::create_directory_symlink(outside, image_dir(state, "linked"));
  std::string error;
  ASSERT_TRUE(remove_image(state, "linked", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(image_dir(state, "linked"))));
  EXPECT_EQ("outside image", get(outside / "base.qcow2"));
  expect_outside_intact();
}

TEST_F(RemovalFixture, LinksInsideAreDeletedNotFollowed) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  fs::create_symlink(outside / "keep.txt", dir / "disk.qcow2");
  fs::create_directory_symlink(outside / "sub", dir / "subdir");
  fs::create_directories(dir / "nested");
  fs::create_directory_symlink(outside, dir / "nested" / "up");
  std::string error;
  ASSERT_TRUE(remove_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  expect_outside_intact();
}

TEST_F(RemovalFixture, ResetDeletesSavedStateOnly) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  put(dir / "base.qcow2.part", "p");
  put(meta_path(state, "img"), "{}");
  put(dir / "disk.qcow2", "d");
  put(dir / "uboot-env.img", "u");
  put(dir / "image-id", "img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(has_saved_state(state, "img"));
  EXPECT_FALSE(fs::exists(dir / "image-id"));
  EXPECT_TRUE(image_exists(state, "img"));
  EXPECT_EQ("abc  base.qcow2\n", get(checksum_path(state, "img")));
  EXPECT_EQ("p", get(dir / "base.qcow2.part"));
  EXPECT_EQ("{}", get(meta_path(state, "img")));

  // Nothing left to delete: still a success.
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_TRUE(image_exists(state, "img"));
}

TEST_F(RemovalFixture, ResetImageIdAloneAndMissingDirectory) {
  put(image_dir(state, "img") / "image-id", "img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(image_dir(state, "img") / "image-id"));
  EXPECT_TRUE(reset_image(state, "never", error)) << error;
  EXPECT_FALSE(fs::exists(image_dir(state, "never")));
  error.clear();
  EXPECT_FALSE(reset_image(state, "../img", error));
  EXPECT_EQ("invalid image id", error);
}

TEST_F(RemovalFixture, ResetStopsAtFirstUndeletableName) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  put(dir / "disk.qcow2", "d");
  put(dir / "uboot-env.img" / "inside", "x");
  put(dir / "image-id", "img");
  std::string error;
  EXPECT_FALSE(reset_image(state, "img", error));
  const std::string prefix = "cannot delete " + (dir / "uboot-env.img").string() + ": ";
  EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
  EXPECT_GT(error.size(), prefix.size());
  EXPECT_FALSE(fs::exists(dir / "disk.qcow2"));
  EXPECT_TRUE(fs::exists(dir / "uboot-env.img" / "inside"));
  EXPECT_TRUE(fs::exists(dir / "image-id"));
}

TEST_F(RemovalFixture, ResetDeletesLinksNotTargets) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  fs::create_symlink(outside / "keep.txt", dir / "disk.qcow2");
  fs::create_directory_symlink(outside / "sub", dir / "uboot-env.img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "disk.qcow2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "uboot-env.img")));
  expect_outside_intact();
}
