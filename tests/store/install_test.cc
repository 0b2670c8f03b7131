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
  bool reset = true;
  std::string error;
  ASSERT_TRUE(install_verified_image(dir, entry_for("img"), kDigest, reset, error)) << error;
  EXPECT_FALSE(reset);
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
  write_test_file(dir.saved_state[2], "img\n");
  bool reset = false;
  std::string error;
  ASSERT_TRUE(install_verified_image(dir, entry_for("img"), kDigest, reset, error)) << error;
  EXPECT_TRUE(reset);
  for (const fs::path& p : dir.saved_state) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ("new image bytes", read_test_file(dir.image));
  EXPECT_EQ(kDigest, dir.inspect().checksum);
}

TEST_F(InstallTest, ReplacingWithoutSavedStateReportsNoReset) {
  write_test_file(dir.image, "old");
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  bool reset = true;
  std::string error;
  ASSERT_TRUE(install_verified_image(dir, entry_for("img"), kDigest, reset, error)) << error;
  EXPECT_FALSE(reset);
}

TEST_F(InstallTest, DigestOtherThanTheIndexDropsItsVersion) {
  bool reset = false;
  std::string error;
  ASSERT_TRUE(install_verified_image(dir, entry_for("img"), kOther, reset, error)) << error;
  const ImageDirState state = dir.inspect(true);
  EXPECT_EQ(kOther, state.checksum);
  ASSERT_TRUE(state.has_meta);
  EXPECT_EQ("", state.meta.version);
  EXPECT_EQ("Image", state.meta.label);
}

TEST_F(InstallTest, FailedRenameKeepsThePartialAndWithdrawsTheOldCommit) {
  write_test_file(dir.checksum, kOther + "  base.qcow2\n");
  // A non-empty directory where the image goes: the rename cannot replace it.
  write_test_file(dir.image / "blocker", "x");
  bool reset = false;
  std::string error;
  EXPECT_FALSE(install_verified_image(dir, entry_for("img"), kDigest, reset, error));
  EXPECT_EQ(0u, error.rfind("cannot install the image: ", 0)) << error;
  EXPECT_EQ("new image bytes", read_test_file(dir.partial));
  EXPECT_EQ(kDigest + "\n", read_test_file(dir.resume_record));
  EXPECT_FALSE(fs::exists(dir.checksum));
  EXPECT_FALSE(dir.inspect().install_complete());
}

TEST_F(InstallTest, MissingPartialFails) {
  fs::remove(dir.partial);
  bool reset = false;
  std::string error;
  EXPECT_FALSE(install_verified_image(dir, entry_for("img"), kDigest, reset, error));
  EXPECT_EQ(0u, error.rfind("cannot install the image: ", 0)) << error;
  EXPECT_FALSE(fs::exists(dir.image));
  EXPECT_FALSE(fs::exists(dir.checksum));
}

}  // namespace
