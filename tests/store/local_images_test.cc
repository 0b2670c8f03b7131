/*
 * Builds state directories on disk and compares what list_local_image_ids returns with the exact
 * list of ids expected. An entry counts when its name is a valid id and its base.qcow2 resolves to
 * a file rather than a directory; the rest must be passed over without an error. The entries are
 * created unsorted, so the order of the result is the function's own work.
 */
#include "store/local_images.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

TEST(ListLocalImageIds, NoImagesDirectory) {
  ScopedTempDir tmp;
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path() / "missing"));
  write_test_file(tmp.path() / "images", "a file where the directory belongs");
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path()));
}

TEST(ListLocalImageIds, InstalledImagesOnlyInByteOrder) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  const fs::path images = images_dir(state);
  for (const char* id : {"beta", "alpha", "a1", "Alpha", "Z", "a"})
    write_test_file(base_image_path(state, id), "x");
  write_test_file(images / ".cache" / "base.qcow2", "x");
  write_test_file(images / "partial" / "base.qcow2.part", "x");
  write_test_file(images / "plainfile", "x");
  write_test_file(images / "bad name" / "base.qcow2", "x");
  write_test_file(images / "dirbase" / "base.qcow2" / "inside", "x");

  write_test_file(tmp.path() / "elsewhere" / "base.qcow2", "x");
  // A link to a directory that holds an image is listed like a real one, while dangling and
  // circular links must be skipped.
  fs::create_directory_symlink(tmp.path() / "elsewhere", images / "linked");
  fs::create_directory_symlink(tmp.path() / "nowhere", images / "dangling");
  fs::create_symlink(images / "loop", images / "loop");
  fs::create_symlink(images / "ping", images / "pong");
  fs::create_symlink(images / "pong", images / "ping");
  fs::create_directories(images / "looped");
  fs::create_symlink(images / "looped" / "base.qcow2", images / "looped" / "base.qcow2");

  // Capitals come first because ids compare by byte value: Z is 0x5A and a is 0x61.
  EXPECT_EQ((Ids{"Alpha", "Z", "a", "a1", "alpha", "beta", "linked"}), list_local_image_ids(state));
}
