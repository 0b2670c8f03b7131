/*
 * Takes a finished download through install_verified_image and checks the result flags against the
 * files left on disk. The fixture supplies the partial file and its resume record; a test then
 * adds an older image, checksum or saved state, or puts an obstacle in the way, before the call.
 * The digest argument ends up in the checksum file, while the index entry supplies the metadata.
 * The digests here are made up, so the install must take the one it is given without hashing the
 * bytes again.
 */
#include "store/install.h"

#include <string>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "store/image_meta.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// Parentheses matter: with braces the two values would be read as a list of characters, giving a
// string of length 2 instead of 64.
const std::string kDigest(64, 'a');
const std::string kOther(64, 'b');

IndexEntry entry_for(const std::string& id) {
  IndexEntry e;
  e.id = id;
  e.channel = "stable";
  e.label = "Image";
  e.version = "1.0";
  e.url = "https://example.org/image.qcow2";
  e.sha256 = kDigest;
  // Deliberately unequal to the 15 bytes the fixture writes, so a size copied from the index would
  // show up.
  e.size = 999;
  return e;
}

struct InstallTest : ::testing::Test {
  ScopedTempDir tmp;
  ImageDir dir{tmp.path(), "img"};
  void SetUp() override {
    write_test_file(dir.partial, "new image bytes");
    write_test_file(dir.resume_record, kDigest + "\n");
  }
};

TEST_F(InstallTest, FreshInstallCommitsEverything) {
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  ASSERT_TRUE(r.committed) << r.error;
  EXPECT_FALSE(r.saved_state_reset);
  EXPECT_EQ("new image bytes", read_test_file(dir.image));
  EXPECT_EQ(kDigest + "  base.qcow2\n", read_test_file(dir.checksum));
  EXPECT_FALSE(fs::exists(dir.partial));
  EXPECT_FALSE(fs::exists(dir.resume_record));
  const ImageDirState state = dir.inspect(true);
  EXPECT_TRUE(state.install_complete());
  ASSERT_TRUE(state.has_meta);
  EXPECT_EQ("1.0", state.meta.version);
  EXPECT_EQ("stable", state.meta.channel);
  // The size recorded is that of the bytes installed, not the one the index announced.
  EXPECT_EQ(15u, state.meta.size);
  EXPECT_FALSE(state.meta.downloaded_at.empty());
}

TEST_F(InstallTest, ReplacingAnImageResetsItsSavedState) {
  write_test_file(dir.image, "old");
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  write_test_file(dir.saved_state[0], "disk");
  // Entry 1 is left absent, so the reset also has to cope with a saved state of which only some
  // files exist.
  write_test_file(dir.saved_state[2], "img\n");
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  ASSERT_TRUE(r.committed) << r.error;
  EXPECT_TRUE(r.saved_state_reset);
  for (const fs::path& p : dir.saved_state) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ("new image bytes", read_test_file(dir.image));
  EXPECT_EQ(kDigest, dir.inspect().checksum);
}

TEST_F(InstallTest, ReplacingWithoutSavedStateReportsNoReset) {
  write_test_file(dir.image, "old");
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  ASSERT_TRUE(r.committed) << r.error;
  // The flag reports that saved state was really deleted, not merely that an image was replaced.
  EXPECT_FALSE(r.saved_state_reset);
}

// The entry describes bytes with kDigest, but those installed carry kOther. Its version can't be
// vouched for and is left empty, while the label is kept.
TEST_F(InstallTest, DigestOtherThanTheIndexDropsItsVersion) {
  const InstallResult r = install_verified_image(dir, entry_for("img"), kOther);
  ASSERT_TRUE(r.committed) << r.error;
  const ImageDirState state = dir.inspect(true);
  EXPECT_EQ(kOther, state.checksum);
  ASSERT_TRUE(state.has_meta);
  EXPECT_EQ("", state.meta.version);
  EXPECT_EQ("Image", state.meta.label);
}

TEST_F(InstallTest, FailedRenameKeepsThePartialAndPutsTheOldCommitBack) {
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  write_test_file(dir.saved_state[0], "disk");
  // A non-empty directory where the image goes: the rename cannot replace it.
  write_test_file(dir.image / "blocker", "x");
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  EXPECT_FALSE(r.committed);
  EXPECT_FALSE(r.replaced_image_lost);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the system's reason open.
  EXPECT_EQ(0u, r.error.rfind("cannot install the image: ", 0)) << r.error;
  EXPECT_EQ("new image bytes", read_test_file(dir.partial));
  EXPECT_EQ(kDigest + "\n", read_test_file(dir.resume_record));
  // The partial and resume record stay for another attempt, and the former checksum and saved
  // state must be as they were, since the old image was never replaced.
  EXPECT_EQ(kOther + "  base.qcow2\n", read_test_file(dir.checksum));
  EXPECT_EQ("disk", read_test_file(dir.saved_state[0]));
  EXPECT_FALSE(fs::exists(dir.meta));
  for (const auto& entry : fs::directory_iterator(dir.dir))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
}

// Saved state is deleted only after the rename, so this obstacle strikes when "old" has already
// been overwritten and can't be put back. The directory must then not pass for a complete install.
TEST_F(InstallTest, FailureAfterTheImageRenameSaysTheReplacedImageIsGone) {
  write_test_file(dir.image, "old");
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  // A non-empty directory where the saved state goes cannot be deleted.
  write_test_file(dir.saved_state[0] / "inside", "x");
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  EXPECT_FALSE(r.committed);
  EXPECT_TRUE(r.replaced_image_lost);
  EXPECT_NE(std::string::npos, r.error.find("fetch it again")) << r.error;
  EXPECT_FALSE(dir.inspect().install_complete());
}

TEST_F(InstallTest, MissingPartialFails) {
  fs::remove(dir.partial);
  const InstallResult r = install_verified_image(dir, entry_for("img"), kDigest);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(0u, r.error.rfind("cannot install the image: ", 0)) << r.error;
  EXPECT_FALSE(fs::exists(dir.image));
  // There was no earlier checksum to restore, so a failed install must leave none behind.
  EXPECT_FALSE(fs::exists(dir.checksum));
}

}  // namespace
