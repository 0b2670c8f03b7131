#include "store/local_images.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/state_paths.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

namespace {

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(ListLocalImageIds, NoImagesDirectory) {
  ScopedTempDir tmp;
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path() / "missing"));
  put(tmp.path() / "images", "a file where the directory belongs");
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path()));
}

TEST(ListLocalImageIds, InstalledImagesOnlyInByteOrder) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  const fs::path images = images_dir(state);
  for (const char* id : {"beta", "alpha", "a1", "Alpha", "Z", "a"})
    put(base_image_path(state, id), "x");
  put(images / ".cache" / "base.qcow2", "x");
  put(images / "partial" / "base.qcow2.part", "x");
  put(images / "plainfile", "x");
  put(images / "bad name" / "base.qcow2", "x");
  put(images / "dirbase" / "base.qcow2" / "inside", "x");

  put(tmp.path() / "elsewhere" / "base.qcow2", "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", images / "linked");
  fs::create_directory_symlink(tmp.path() / "nowhere", images / "dangling");
  fs::create_symlink(images / "loop", images / "loop");
  fs::create_symlink(images / "ping", images / "pong");
  fs::create_symlink(images / "pong", images / "ping");
  fs::create_directories(images / "looped");
  fs::create_symlink(images / "looped" / "base.qcow2", images / "looped" / "base.qcow2");

  EXPECT_EQ((Ids{"Alpha", "Z", "a", "a1", "alpha", "beta", "linked"}), list_local_image_ids(state));
}
