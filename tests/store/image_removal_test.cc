/*
 * Checks the two ways of deleting an image's files: remove_image takes away the whole directory
 * entry, and reset_image deletes just the saved state. Each test builds a state directory in the
 * fixture, runs one or both calls, and looks at what is left on disk and at the error text. Links
 * are deleted as links, so a directory outside the state directory has to survive. Both calls
 * refuse ids that are not valid, and both report an image locked by someone else as busy.
 */
#include "store/image_removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// A state directory beside a directory "outside" that nothing may touch.
struct RemovalFixture : ::testing::Test {
  // Has to stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  ScopedTempDir tmp;
  fs::path state = tmp.path() / "state";
  fs::path outside = tmp.path() / "outside";

  void SetUp() override {
    write_test_file(outside / "keep.txt", "keep");
    write_test_file(outside / "sub" / "deep.txt", "deep");
    // Creates the images directory but no image, so tests can place links straight into it.
    fs::create_directories(images_dir(state));
  }
  // Comparing contents and not just existence also catches a file that was emptied or rewritten
  // through a link.
  void expect_outside_intact() {
    EXPECT_EQ("keep", read_test_file(outside / "keep.txt"));
    EXPECT_EQ("deep", read_test_file(outside / "sub" / "deep.txt"));
  }
  void install(const std::string& id) {
    write_test_file(base_image_path(state, id), "image");
    write_test_file(checksum_path(state, id), "abc  base.qcow2\n");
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
  // This is where "../x" would lead from the images directory, so a removal that joined the id
  // without checking it would delete this file.
  write_test_file(state / "x" / "base.qcow2", "not an image directory");
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(remove_image(state, c.id, error)) << c.id;
    EXPECT_EQ(c.error, error);
  }
  EXPECT_TRUE(fs::exists(state / "x" / "base.qcow2"));
}

// Anything at the image directory's name counts, links followed; what is removed is the entry.
TEST_F(RemovalFixture, WhatCountsAsAnImageDirectory) {
  const struct {
    const char* what;
    void (*make)(const fs::path& dir, const fs::path& outside);
    bool removed;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"regular file", [](const fs::path& d, const fs::path&) { write_test_file(d, "x"); }, true},
      {"empty directory", [](const fs::path& d, const fs::path&) { fs::create_directories(d); },
       true},
      {"link to a file",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "keep.txt", d); }, true},
      {"dangling link",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "missing", d); }, false},
  };
  // One path is shared by the rows, so each must leave the name free for the next. The dangling
  // link is not removed and stays behind, which is why it comes last.
  const fs::path dir = image_dir(state, "x");
  for (const auto& c : cases) {
    c.make(dir, outside);
    std::string error;
    EXPECT_EQ(c.removed, remove_image(state, "x", error)) << c.what;
    // A successful removal leaves the error text empty.
    EXPECT_EQ(c.removed ? "" : "no such image: x", error) << c.what;
    if (c.removed) {
      // symlink_status looks at the entry itself; plain exists would follow a link and could miss
      // one that was left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << c.what;
    }
    expect_outside_intact();
  }
}

TEST_F(RemovalFixture, RemovesWholeDirectoryEvenWithoutImage) {
  install("full");
  write_test_file(image_dir(state, "full") / "disk.qcow2", "d");
  write_test_file(image_dir(state, "full") / "base.qcow2.part", "p");
  write_test_file(meta_path(state, "full"), "{}");
  // Neither this image nor the next has a base file, yet their directories still count as
  // something to remove.
  write_test_file(image_dir(state, "partial") / "base.qcow2.part", "p");
  write_test_file(image_dir(state, "saved") / "uboot-env.img", "u");
  install("other");
  std::string error;
  for (const char* id : {"full", "partial", "saved"}) {
    EXPECT_TRUE(remove_image(state, id, error)) << id << ": " << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(image_dir(state, id)))) << id;
  }
  // A neighbour that was not named keeps its image.
  EXPECT_TRUE(ImageDir(state, "other").inspect().installed);
}

TEST_F(RemovalFixture, ClearsOnlyMatchingLastId) {
  install("beta");
  install("gamma");
  write_test_file(state / "settings", "last_id=beta\nssh_port=2222\n# note\n");
  std::string error;
  ASSERT_TRUE(remove_image(state, "gamma", error)) << error;
  // Removing an image that is not the last one used leaves the settings as they were, byte for
  // byte.
  EXPECT_EQ("last_id=beta\nssh_port=2222\n# note\n", read_test_file(state / "settings"));
  ASSERT_TRUE(remove_image(state, "beta", error)) << error;
  // Dropping last_id rewrites the file: ssh_port survives, the "# note" line does not.
  EXPECT_EQ("ssh_port=2222\n", read_test_file(state / "settings"));
}

TEST_F(RemovalFixture, LinkedImageDirectoryLosesOnlyTheLink) {
  write_test_file(outside / "base.qcow2", "outside image");
  // The target holds a base image of its own, so following the link would destroy a file that
  // looks just like one to delete.
  fs::create_directory_symlink(outside, image_dir(state, "linked"));
  std::string error;
  ASSERT_TRUE(remove_image(state, "linked", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(image_dir(state, "linked"))));
  EXPECT_EQ("outside image", read_test_file(outside / "base.qcow2"));
  expect_outside_intact();
}

TEST_F(RemovalFixture, LinksInsideAreDeletedNotFollowed) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  fs::create_symlink(outside / "keep.txt", dir / "disk.qcow2");
  fs::create_directory_symlink(outside / "sub", dir / "subdir");
  fs::create_directories(dir / "nested");
  // Placed one level down, so the rule must also hold for links met deeper in the tree.
  fs::create_directory_symlink(outside, dir / "nested" / "up");
  std::string error;
  ASSERT_TRUE(remove_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  expect_outside_intact();
}

TEST_F(RemovalFixture, ResetDeletesSavedStateOnly) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  write_test_file(dir / "base.qcow2.part", "p");
  write_test_file(meta_path(state, "img"), "{}");
  write_test_file(dir / "disk.qcow2", "d");
  write_test_file(dir / "uboot-env.img", "u");
  // Goes away with the saved state, although alone it does not count as one.
  write_test_file(dir / "image-id", "img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(ImageDir(state, "img").inspect().has_saved_state);
  EXPECT_FALSE(fs::exists(dir / "image-id"));
  EXPECT_TRUE(ImageDir(state, "img").inspect().installed);
  // What was downloaded stays: the checksum, the partial file and the metadata are compared by
  // content.
  EXPECT_EQ("abc  base.qcow2\n", read_test_file(checksum_path(state, "img")));
  EXPECT_EQ("p", read_test_file(dir / "base.qcow2.part"));
  EXPECT_EQ("{}", read_test_file(meta_path(state, "img")));

  // Nothing left to delete: still a success.
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_TRUE(ImageDir(state, "img").inspect().installed);
}

TEST_F(RemovalFixture, ResetImageIdAloneAndMissingDirectory) {
  write_test_file(image_dir(state, "img") / "image-id", "img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(image_dir(state, "img") / "image-id"));
  EXPECT_TRUE(reset_image(state, "never", error)) << error;
  // Resetting an image that has no directory succeeds without creating one.
  EXPECT_FALSE(fs::exists(image_dir(state, "never")));
  // A file where the directory belongs holds no saved state either.
  write_test_file(image_dir(state, "plain"), "not a directory");
  EXPECT_TRUE(reset_image(state, "plain", error)) << error;
  EXPECT_EQ("not a directory", read_test_file(image_dir(state, "plain")));
  // Cleared so that the message checked below is known to come from this call.
  error.clear();
  EXPECT_FALSE(reset_image(state, "../img", error));
  EXPECT_EQ("invalid image id", error);
}

TEST_F(RemovalFixture, ResetStopsAtFirstUndeletableName) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  write_test_file(dir / "disk.qcow2", "d");
  // Writing a file inside turns this name into a directory that is not empty, which cannot be
  // deleted like a plain file.
  write_test_file(dir / "uboot-env.img" / "inside", "x");
  write_test_file(dir / "image-id", "img");
  std::string error;
  EXPECT_FALSE(reset_image(state, "img", error));
  const std::string prefix = "cannot delete " + (dir / "uboot-env.img").string() + ": ";
  EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
  // Some reason has to follow the prefix.
  EXPECT_GT(error.size(), prefix.size());
  // Deletion runs in the order disk, boot environment, image-id and stops at the failure, so the
  // disk is gone while image-id is still there. A failed reset can thus leave the state half
  // deleted.
  EXPECT_FALSE(fs::exists(dir / "disk.qcow2"));
  EXPECT_TRUE(fs::exists(dir / "uboot-env.img" / "inside"));
  EXPECT_TRUE(fs::exists(dir / "image-id"));
}

TEST_F(RemovalFixture, ResetDeletesLinksNotTargets) {
  install("img");
  const fs::path dir = image_dir(state, "img");
  fs::create_symlink(outside / "keep.txt", dir / "disk.qcow2");
  // A link to a directory goes the same way as a link to a file; its target's content must not be
  // touched.
  fs::create_directory_symlink(outside / "sub", dir / "uboot-env.img");
  std::string error;
  ASSERT_TRUE(reset_image(state, "img", error)) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "disk.qcow2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "uboot-env.img")));
  expect_outside_intact();
}

TEST_F(RemovalFixture, ALockedImageIsBusyAndUntouched) {
  install("img");
  write_test_file(image_dir(state, "img") / "disk.qcow2", "work");
  write_test_file(state / "settings", "last_id=img\n");
  // Held as another launcher holds it: flock locks belong to the open file description.
  const int fd = ::open(image_dir(state, "img").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  std::string error;
  bool busy = false;
  EXPECT_FALSE(remove_image(state, "img", error, &busy));
  EXPECT_TRUE(busy);
  EXPECT_EQ("img: busy", error);
  // Set back to false, so that the next check shows what reset_image itself reports.
  busy = false;
  EXPECT_FALSE(reset_image(state, "img", error, &busy));
  EXPECT_TRUE(busy);
  EXPECT_EQ("img: busy", error);
  EXPECT_EQ("work", read_test_file(image_dir(state, "img") / "disk.qcow2"));
  // A busy image keeps its last_id too, so a refused removal changes nothing in the settings.
  EXPECT_EQ("last_id=img\n", read_test_file(state / "settings"));
  ::close(fd);
  EXPECT_TRUE(reset_image(state, "img", error, &busy)) << error;
  // The flag was still true from the refused reset, so a successful call has to clear it.
  EXPECT_FALSE(busy);
  EXPECT_TRUE(remove_image(state, "img", error, &busy)) << error;
  EXPECT_FALSE(fs::exists(image_dir(state, "img")));
}
