/*
 * Tests what pruning removes from a state directory and, above all, what it must leave alone.
 * prune_state_dir clears unfinished downloads and empty image directories, while prune_images
 * takes a request whose selectors pick whole installed images. The fixture builds one directory
 * for each situation, and the expected byte counts are sums of the file sizes written there. Both
 * calls report what they removed, and a dry run gives the same report without deleting.
 */
#include "store/prune.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

struct PruneTest : ::testing::Test {
  ScopedTempDir tmp;
  // Members are initialised in the order of their declaration: this needs tmp, and the image
  // directories below need this, so the order must stay.
  fs::path state = tmp.path() / "state";
  ImageDir installed{state, "installed"};  // an image with a partial update beside it
  ImageDir partial{state, "partial"};      // only an unfinished download
  ImageDir saved{state, "saved"};          // saved state and an unfinished download
  ImageDir empty{state, "empty"};
  ImageDir clean{state, "clean"};  // an image and nothing else

  void SetUp() override {
    write_test_file(installed.image, "image");
    // The digest does not belong to the content "image", yet install_complete() accepts it, so
    // these tests need no real checksum. The file is 64 + 2 + 10 + 1 = 77 bytes long, a number
    // used further down.
    write_test_file(installed.checksum, std::string(64, 'a') + "  base.qcow2\n");
    write_test_file(installed.partial, "12345");
    write_test_file(installed.resume_record, "abc\n");
    write_test_file(partial.partial, "1234567890");
    write_test_file(partial.resume_record, "def\n");
    write_test_file(saved.saved_state[0], "disk");
    write_test_file(saved.partial, "12");
    fs::create_directories(empty.dir);
    write_test_file(clean.image, "image");
    write_test_file(clean.checksum, std::string(64, 'a') + "  base.qcow2\n");
  }
};

std::vector<std::string> ids_of(const PruneResult& r) {
  std::vector<std::string> ids;
  for (const PrunedImage& p : r.pruned) ids.push_back(p.id);
  return ids;
}

TEST_F(PruneTest, DeletesUnfinishedDownloadsAndEmptyDirectoriesOnly) {
  const PruneResult r = prune_state_dir(state, false);
  // The result is sorted by id, which the indexes below depend on. "clean" is missing because it
  // has nothing to prune.
  EXPECT_EQ((std::vector<std::string>{"empty", "installed", "partial", "saved"}), ids_of(r));
  EXPECT_EQ(0u, r.pruned[0].bytes);
  // The count covers the partial file and its resume record: 5 + 4 = 9 here, 10 + 4 = 14 for
  // "partial", and 2 for "saved", which has no record.
  EXPECT_EQ(9u, r.pruned[1].bytes);
  EXPECT_EQ(14u, r.pruned[2].bytes);
  EXPECT_EQ(2u, r.pruned[3].bytes);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.busy.empty());
  EXPECT_FALSE(fs::exists(empty.dir));
  // With the download gone this directory is empty, so it goes too; "saved" stays because it still
  // holds a disk.
  EXPECT_FALSE(fs::exists(partial.dir));
  EXPECT_FALSE(fs::exists(installed.partial));
  EXPECT_FALSE(fs::exists(installed.resume_record));
  EXPECT_TRUE(installed.inspect().install_complete());
  EXPECT_FALSE(fs::exists(saved.partial));
  EXPECT_EQ("disk", read_test_file(saved.saved_state[0]));
  EXPECT_TRUE(clean.inspect().install_complete());
}

TEST_F(PruneTest, DryRunDeletesNothingAndSaysTheSame) {
  const PruneResult dry = prune_state_dir(state, true);
  EXPECT_TRUE(fs::exists(empty.dir));
  EXPECT_EQ("1234567890", read_test_file(partial.partial));
  EXPECT_EQ("12345", read_test_file(installed.partial));
  const PruneResult real = prune_state_dir(state, false);
  EXPECT_EQ(ids_of(real), ids_of(dry));
  for (size_t i = 0; i < dry.pruned.size(); ++i)
    EXPECT_EQ(real.pruned[i].bytes, dry.pruned[i].bytes) << dry.pruned[i].id;
  // The real run leaves nothing for another one to find.
  EXPECT_TRUE(prune_state_dir(state, false).pruned.empty());
}

TEST_F(PruneTest, LockedDirectoryIsLeftAlone) {
  const int fd = ::open(partial.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Locks from flock belong to the open file, not the process, so this one conflicts with a lock
  // that pruning takes through its own descriptor. It must be held until the call returns.
  ASSERT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  const PruneResult r = prune_state_dir(state, false);
  ::close(fd);
  EXPECT_EQ(std::vector<std::string>{"partial"}, r.busy);
  // One busy directory does not stop the others from being pruned.
  EXPECT_EQ((std::vector<std::string>{"empty", "installed", "saved"}), ids_of(r));
  EXPECT_EQ("1234567890", read_test_file(partial.partial));
}

TEST_F(PruneTest, NeverPrunesThroughALink) {
  const fs::path outside = tmp.path() / "outside";
  // Sits where an unfinished download would be if the link were followed.
  write_test_file(outside / "base.qcow2.part", "keep");
  fs::create_directory_symlink(outside, images_dir(state) / "linked");
  const PruneResult r = prune_state_dir(state, false);
  for (const std::string& id : ids_of(r)) EXPECT_NE("linked", id);
  EXPECT_EQ("keep", read_test_file(outside / "base.qcow2.part"));
  EXPECT_TRUE(fs::is_symlink(images_dir(state) / "linked"));
}

TEST_F(PruneTest, ImageSelectorsPickInstalledImagesAndKeepWhatMustStay) {
  ImageDir custom{state, "custom"};
  write_test_file(custom.image, "c");
  write_test_file(custom.checksum, std::string(64, 'a') + "  base.qcow2\n");
  write_test_file(installed.saved_state[0], "disk");
  // An unused_for of -1 switches that selector off, 0 matches images however recently used, and
  // 1000000 matches none of these new files. "custom" is not published either, yet the unpublished
  // selector passes it by; it goes only when named or through unused_for. Naming ids narrows the
  // choice: in the third case "installed" is not even reported as kept.
  const struct {
    bool unpublished;
    int64_t unused_for;
    bool with_saved_state;
    std::vector<std::string> named;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  } cases[] = {
      // "clean" is published; "installed" has saved state.
      {true, -1, false, {}, {}, {"installed"}},
      {true, -1, true, {}, {"installed"}, {}},
      {true, -1, false, {"custom"}, {"custom"}, {}},
      {false, 0, true, {}, {"clean", "custom"}, {"installed"}},
      {false, 1000000, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    PruneRequest request;
    // Nothing is deleted, so all the cases can share one fixture.
    request.dry_run = true;
    request.partials = false;
    request.unpublished = c.unpublished;
    request.published = {"clean"};
    request.unused_for = c.unused_for;
    // The files were written moments ago, so measured against the present their age is close to
    // zero.
    request.now = static_cast<int64_t>(::time(nullptr));
    request.with_saved_state = c.with_saved_state;
    request.named = c.named;
    // The remembered image is never removed, saved state or not.
    request.keep_id = c.with_saved_state && !c.unpublished ? "installed" : "";
    const PruneResult r = prune_images(state, request);
    std::vector<std::string> kept;
    for (const KeptImage& k : r.kept) kept.push_back(k.id);
    EXPECT_EQ(c.removed, ids_of(r)) << c.unused_for;
    EXPECT_EQ(c.kept, kept) << c.unused_for;
    for (const PrunedImage& p : r.pruned) EXPECT_EQ(PruneKind::image, p.what);
  }
  PruneRequest request;
  request.partials = false;
  request.unpublished = true;
  request.with_saved_state = true;
  request.published = {"clean"};
  const PruneResult r = prune_images(state, request);
  EXPECT_EQ((std::vector<std::string>{"installed"}), ids_of(r));
  // The whole directory counts: image 5, checksum 77, partial file 5, resume record 4 and saved
  // disk 4, together 95 bytes.
  EXPECT_EQ(5u + 77u + 5u + 4u + 4u, r.pruned[0].bytes);
  EXPECT_FALSE(fs::exists(installed.dir));
  EXPECT_TRUE(fs::exists(custom.image));
  // Switching partials off spares unfinished downloads elsewhere, though the one beside a removed
  // image goes with its directory.
  EXPECT_TRUE(fs::exists(partial.partial));
}

}  // namespace
