/*
 * Tests the move from a state directory that holds one image to one with a directory per image
 * under "images", and the later renaming of the image called "legacy" to a published id. The
 * fixture tests lay out old files in a temporary directory, run prepare_state_dir and compare the
 * resulting tree, file contents and settings. They turn on the "layout" marker: once it exists
 * nothing is moved, and after a failure it must be missing so that the next run carries on. The
 * adoption tests skip the migration and start from what it would leave behind, built by
 * make_legacy.
 */
#include "store/layout.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "store/image_meta.h"
#include "store/settings.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using Tree = std::set<std::string>;

namespace {

// SHA-256 of "abc".
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Every entry below `root`, relative, links not followed.
Tree tree(const fs::path& root) {
  Tree names;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing, so a missing root gives an empty
  // set. Because the set is sorted, comparisons do not depend on the order in which the file
  // system lists entries.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    names.insert(it->path().lexically_relative(root).string());
  return names;
}

struct LayoutFixture : ::testing::Test {
  ScopedTempDir tmp;
  // Not created here, so prepare must cope with a state directory that does not exist yet. Tests
  // that loop over cases point this member at a new temporary directory each time, because
  // make_old_layout and prepare both read it.
  fs::path state = tmp.path() / "state";

  // The single-image layout: image, checksum, leftovers of a download and saved state.
  void make_old_layout(const char* checksum, const char* image_id) {
    write_test_file(state / "images" / "wrenhollow.qcow2", "abc");
    // A null argument leaves the file out, while "" creates an empty one; the case tables rely on
    // that difference.
    if (checksum != nullptr)
      write_test_file(state / "images" / "wrenhollow.qcow2.sha256", checksum);
    write_test_file(state / "images" / "wrenhollow.qcow2.part", "partial");
    write_test_file(state / "images" / "wrenhollow.qcow2.sha256.new", "new");
    write_test_file(state / "disk.qcow2", "disk");
    write_test_file(state / "uboot-env.img", "env");
    if (image_id != nullptr) write_test_file(state / "image-id", image_id);
  }

  bool prepare(std::string& error) { return prepare_state_dir(state, error); }
};

}  // namespace

TEST_F(LayoutFixture, FreshDirectoryGetsImagesAndMarker) {
  std::string error;
  ASSERT_TRUE(prepare(error)) << error;
  // No "settings" appears, since without an old image there is nothing to remember.
  EXPECT_EQ((Tree{"images", "layout"}), tree(state));
  EXPECT_EQ("2\n", read_test_file(state / "layout"));
  // A second run finds the marker and changes nothing.
  ASSERT_TRUE(prepare(error)) << error;
  EXPECT_EQ((Tree{"images", "layout"}), tree(state));
}

TEST_F(LayoutFixture, ImagesCannotBeCreated) {
  // A regular file under the name "images" keeps the directory from being created.
  write_test_file(state / "images", "a file");
  std::string error;
  EXPECT_FALSE(prepare(error));
  const std::string prefix = "cannot create " + (state / "images").string() + ": ";
  // What follows the prefix is the system's reason, so only its presence is checked, not its
  // wording.
  EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
  EXPECT_GT(error.size(), prefix.size());
  EXPECT_FALSE(fs::exists(state / "layout"));
}

TEST_F(LayoutFixture, AnyMarkerStopsMigration) {
  // The marker's existence decides, not its content: an empty or garbled one stops the migration
  // just as "2\n" does.
  const char* markers[] = {"", "2\n", "1\n", "garbage"};
  for (const char* marker : markers) {
    ScopedTempDir dir;
    state = dir.path() / "state";
    make_old_layout("d  wrenhollow.qcow2\n", "x");
    write_test_file(state / "layout", marker);
    const Tree before = tree(state);
    std::string error;
    ASSERT_TRUE(prepare(error)) << error;
    EXPECT_EQ(before, tree(state)) << '"' << marker << '"';
    // The marker is not rewritten either, so "1\n" stays "1\n".
    EXPECT_EQ(marker, read_test_file(state / "layout"));
  }
  ScopedTempDir dir;
  state = dir.path() / "state";
  make_old_layout(nullptr, nullptr);
  // A directory named "layout" counts as a marker too, and the old image stays where it was.
  fs::create_directories(state / "layout");
  std::string error;
  ASSERT_TRUE(prepare(error)) << error;
  EXPECT_TRUE(fs::exists(state / "images" / "wrenhollow.qcow2"));
}

TEST_F(LayoutFixture, OldImageBecomesLegacy) {
  // An old checksum file is believed if it holds a full digest: the first case keeps 0123abcd00...
  // although the image "abc" hashes to kAbcDigest. The eight digits of the second case are too few
  // for a SHA-256, which takes 64, so the digest is computed from the image as if there were no
  // file.
  const struct {
    const char* what;
    const char* checksum;  // nullptr: no old checksum file
    const char* digest;
  } cases[] = {
      {"old checksum kept",
       "0123abcd00000000000000000000000000000000000000000000000000000000  wrenhollow.qcow2\n",
       "0123abcd00000000000000000000000000000000000000000000000000000000"},
      {"checksum computed for one that names no digest", "0123abcd  wrenhollow.qcow2\n",
       kAbcDigest},
      {"checksum computed without a file", nullptr, kAbcDigest},
      {"checksum computed for a blank file", " \n", kAbcDigest},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    state = dir.path() / "state";
    make_old_layout(c.checksum, "wrenhollow-qemuarm 1.0");
    std::string error;
    ASSERT_TRUE(prepare(error)) << c.what << ": " << error;
    // The whole tree is compared, so this also proves that the old ".part", ".sha256" and
    // ".sha256.new" files are gone from "images".
    EXPECT_EQ((Tree{"images", "layout", "settings", "images/legacy", "images/legacy/base.qcow2",
                    "images/legacy/base.qcow2.sha256", "images/legacy/disk.qcow2",
                    "images/legacy/uboot-env.img", "images/legacy/image-id"}),
              tree(state))
        << c.what;
    // Even a digest that was kept is written out again with the new file name, base.qcow2, in
    // place of the old one.
    EXPECT_EQ(std::string(c.digest) + "  base.qcow2\n",
              read_test_file(checksum_path(state, "legacy")));
    EXPECT_EQ("abc", read_test_file(base_image_path(state, "legacy")));
    EXPECT_EQ("disk", read_test_file(image_dir(state, "legacy") / "disk.qcow2"));
    EXPECT_EQ("wrenhollow-qemuarm 1.0", read_test_file(image_dir(state, "legacy") / "image-id"));
    EXPECT_EQ("legacy", read_settings(state).last_id);
    // The migration knows no label, version or URL for the image, so it writes no metadata;
    // adopt_legacy_image adds it once a published entry matches.
    EXPECT_FALSE(fs::exists(meta_path(state, "legacy")));
  }
}

TEST_F(LayoutFixture, ImageIdChoosesSavedStateDirectory) {
  // Only an image-id that starts with exactly "local " sends the saved state to "local". The space
  // is part of the test, so "local" and "localx" fail it, as do another case and a leading blank.
  // An empty or missing image-id means "images/legacy".
  const struct {
    const char* image_id;  // nullptr: no "image-id" file
    const char* saved_dir;
  } cases[] = {
      {"local custom.qcow2", "local"}, {"local ", "local"},          {"local", "images/legacy"},
      {"localx", "images/legacy"},     {"LOCAL x", "images/legacy"}, {" local x", "images/legacy"},
      {"", "images/legacy"},           {nullptr, "images/legacy"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    state = dir.path() / "state";
    make_old_layout("d  x\n", c.image_id);
    std::string error;
    ASSERT_TRUE(prepare(error)) << error;
    const fs::path saved = state / c.saved_dir;
    EXPECT_EQ("disk", read_test_file(saved / "disk.qcow2")) << c.saved_dir;
    EXPECT_EQ("env", read_test_file(saved / "uboot-env.img"));
    // The image-id file travels with the saved state, but none is made up where there was none.
    EXPECT_EQ(c.image_id != nullptr, fs::exists(saved / "image-id"));
    // The files must be moved, not copied: a leftover in the state directory would be a second,
    // stale copy.
    for (const char* name : {"disk.qcow2", "uboot-env.img", "image-id"})
      EXPECT_FALSE(fs::exists(state / name)) << name;
    // The image becomes "legacy" wherever its saved state went.
    EXPECT_TRUE(ImageDir(state, "legacy").inspect().installed);
    EXPECT_EQ("legacy", read_settings(state).last_id);
  }
}

TEST_F(LayoutFixture, RememberedImageStaysRemembered) {
  // With "d" in place of a digest the checksum has to be computed, which does not affect what is
  // remembered.
  make_old_layout("d  x\n", "x");
  write_test_file(state / "settings", "last_id=beta\nssh_port=22\n");
  std::string error;
  ASSERT_TRUE(prepare(error)) << error;
  // An id that is already remembered wins over "legacy", and the file stays the same byte for
  // byte.
  EXPECT_EQ("last_id=beta\nssh_port=22\n", read_test_file(state / "settings"));
  EXPECT_TRUE(ImageDir(state, "legacy").inspect().installed);
}

TEST_F(LayoutFixture, SavedStateWithoutOldImage) {
  // There is no uboot-env.img here, so this also covers saved state that is only partly present.
  write_test_file(state / "disk.qcow2", "disk");
  write_test_file(state / "image-id", "something");
  std::string error;
  ASSERT_TRUE(prepare(error)) << error;
  // Without an image there is no checksum to write and no id to remember, hence neither
  // base.qcow2.sha256 nor "settings".
  EXPECT_EQ((Tree{"images", "layout", "images/legacy", "images/legacy/disk.qcow2",
                  "images/legacy/image-id"}),
            tree(state));
  EXPECT_FALSE(ImageDir(state, "legacy").inspect().installed);
}

TEST_F(LayoutFixture, OldImageOfAnotherKindIsPassedByWithAWarning) {
  // A directory where the image belongs is never opened: the migration goes on without it.
  fs::create_directories(state / "images" / "wrenhollow.qcow2" / "inside");
  write_test_file(state / "disk.qcow2", "disk");
  std::string error;
  std::vector<std::string> warnings;
  // The overload with a warnings list still returns true: an image that cannot be taken over does
  // not fail the migration.
  EXPECT_TRUE(prepare_state_dir(state, error, warnings)) << error;
  EXPECT_EQ((std::vector<std::string>{(state / "images" / "wrenhollow.qcow2").string() +
                                      " is a directory, not a regular file; not taken over as "
                                      "an image"}),
            warnings);
  // The marker is written all the same, so the next run does not try this image again.
  EXPECT_TRUE(fs::exists(state / "layout"));
  EXPECT_FALSE(fs::exists(base_image_path(state, "legacy")));
  EXPECT_EQ("disk", read_test_file(image_dir(state, "legacy") / "disk.qcow2"));
  // Nothing was installed as "legacy", so it must not become the remembered image.
  EXPECT_FALSE(fs::exists(state / "settings"));
}

TEST_F(LayoutFixture, UnreadableOldImageStopsWithoutMarker) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  write_test_file(state / "images" / "wrenhollow.qcow2", "abc");
  // There is no old checksum file, so the digest can only come from reading the image, and that is
  // what fails here.
  fs::permissions(state / "images" / "wrenhollow.qcow2", fs::perms::none);
  std::string error;
  EXPECT_FALSE(prepare(error));
  EXPECT_EQ("cannot read " + (state / "images" / "wrenhollow.qcow2").string(), error);
  EXPECT_FALSE(fs::exists(state / "layout"));
}

TEST_F(LayoutFixture, InterruptedMigrationCompletesNextRun) {
  // Each case blocks one target of the migration, so the first run stops at a different step and
  // the second has to finish from there.
  const struct {
    const char* blocked;  // inside images/legacy
    const char* failing_source;
  } cases[] = {
      {"base.qcow2", "images/wrenhollow.qcow2"},
      {"disk.qcow2", "disk.qcow2"},
      {"image-id", "image-id"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    state = dir.path() / "state";
    make_old_layout(nullptr, "x");
    // A non-empty directory where a file must go makes that rename fail.
    const fs::path block = image_dir(state, "legacy") / c.blocked;
    write_test_file(block / "inside", "x");
    std::string error;
    EXPECT_FALSE(prepare(error)) << c.blocked;
    const std::string prefix = "cannot move " + (state / c.failing_source).string() + ": ";
    EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
    EXPECT_FALSE(fs::exists(state / "layout"));
    // The file whose move failed must still be at its old place, or the second run would have
    // nothing to move.
    EXPECT_TRUE(fs::exists(state / c.failing_source));
    // The image-id has to outlast every one of these failures because its content chooses the
    // directory for the saved state. Had it gone ahead of disk.qcow2, a rerun on a "local " state
    // would find no image-id and put the disk into images/legacy.
    EXPECT_TRUE(fs::exists(state / "image-id"));

    fs::remove_all(block);
    ASSERT_TRUE(prepare(error)) << c.blocked << ": " << error;
    EXPECT_EQ("2\n", read_test_file(state / "layout"));
    // The digest has to be right whichever of the two runs moved the image.
    EXPECT_EQ(std::string(kAbcDigest) + "  base.qcow2\n",
              read_test_file(checksum_path(state, "legacy")));
    EXPECT_EQ("abc", read_test_file(base_image_path(state, "legacy")));
    for (const char* name : {"disk.qcow2", "uboot-env.img", "image-id"}) {
      // A plain existence check would also accept a directory, which is what blocked this name in
      // the first run.
      EXPECT_TRUE(fs::is_regular_file(image_dir(state, "legacy") / name)) << name;
      EXPECT_FALSE(fs::exists(state / name)) << name;
    }
    EXPECT_FALSE(fs::exists(state / "images" / "wrenhollow.qcow2"));
    EXPECT_EQ("legacy", read_settings(state).last_id);
  }
}

TEST_F(LayoutFixture, MarkerCannotBeWritten) {
  fs::create_directories(state / "images");
  // A directory at the temporary name makes the marker write fail.
  fs::create_directories(state / ("layout.tmp" + std::to_string(getpid())) / "x");
  std::string error;
  EXPECT_FALSE(prepare(error));
  // The message names the marker itself and not the temporary file, while EEXIST comes from the
  // directory that occupies the temporary name.
  EXPECT_EQ("cannot write " + (state / "layout").string() + ": " + std::strerror(EEXIST), error);
}

namespace {

// Leaves out the "layout" marker, which adoption does not need. The ssh_port line is there to show
// whether other settings survive a change of last_id.
void make_legacy(const fs::path& state) {
  write_test_file(base_image_path(state, "legacy"), "abc");
  write_test_file(checksum_path(state, "legacy"), std::string(kAbcDigest) + "  base.qcow2\n");
  write_test_file(image_dir(state, "legacy") / "disk.qcow2", "disk");
  write_test_file(state / "settings", "last_id=legacy\nssh_port=2222\n");
}

// A non-matching entry, the match, and a later entry with the same digest.
std::vector<IndexEntry> published() {
  IndexEntry other;
  other.id = "other";
  other.url = "https://example.org/other.qcow2";
  other.sha256 = "0000";
  IndexEntry match;
  match.id = "wrenhollow-1.2";
  match.channel = "stable";
  match.label = "Wrenhollow 1.2";
  match.version = "1.2";
  match.url = "https://example.org/1.2.qcow2";
  match.sha256 = kAbcDigest;
  // The length of "abc", the image that make_legacy writes.
  match.size = 3;
  IndexEntry later = match;
  later.id = "later";
  return {other, match, later};
}

}  // namespace

TEST(AdoptLegacyImage, MovesLegacyToPublishedId) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path();
  make_legacy(state);
  EXPECT_EQ("wrenhollow-1.2", adopt_legacy_image(state, published()));
  EXPECT_FALSE(fs::exists(image_dir(state, "legacy")));
  // "later" carries the same digest, but the first match in the list is taken.
  EXPECT_FALSE(fs::exists(image_dir(state, "later")));
  EXPECT_TRUE(ImageDir(state, "wrenhollow-1.2").inspect().installed);
  EXPECT_EQ("disk", read_test_file(image_dir(state, "wrenhollow-1.2") / "disk.qcow2"));
  const ImageDirState adopted = ImageDir(state, "wrenhollow-1.2").inspect(true);
  ASSERT_TRUE(adopted.has_meta);
  const ImageMeta& meta = adopted.meta;
  EXPECT_EQ("stable", meta.channel);
  EXPECT_EQ("Wrenhollow 1.2", meta.label);
  EXPECT_EQ("1.2", meta.version);
  EXPECT_EQ("https://example.org/1.2.qcow2", meta.url);
  EXPECT_EQ(3u, meta.size);
  EXPECT_EQ(20u, meta.downloaded_at.size());
  EXPECT_NE(std::string::npos,
            read_test_file(meta_path(state, "wrenhollow-1.2")).find("\"id\": \"wrenhollow-1.2\""));
  // Only the last_id line is changed; the rest of the settings must come through untouched.
  EXPECT_EQ("last_id=wrenhollow-1.2\nssh_port=2222\n", read_test_file(state / "settings"));
}

TEST(AdoptLegacyImage, OtherRememberedIdIsKept) {
  ScopedTempDir tmp;
  make_legacy(tmp.path());
  // The remembered id follows the rename only if it was "legacy"; here the user's choice is
  // another image.
  write_test_file(tmp.path() / "settings", "last_id=beta\n");
  EXPECT_EQ("wrenhollow-1.2", adopt_legacy_image(tmp.path(), published()));
  EXPECT_EQ("last_id=beta\n", read_test_file(tmp.path() / "settings"));
}

TEST(AdoptLegacyImage, NothingDone) {
  using Entries = std::vector<IndexEntry>;
  // Each case breaks one condition of an adoption that would otherwise succeed. The lambdas
  // capture nothing, as the function pointer type demands, so whatever they change must come in
  // through the parameters.
  const struct {
    const char* what;
    void (*change)(const fs::path& state, Entries& entries);
  } cases[] = {
      {"target directory exists",
       [](const fs::path& s, Entries&) { fs::create_directories(image_dir(s, "wrenhollow-1.2")); }},
      {"target is a file",
       [](const fs::path& s, Entries&) { write_test_file(image_dir(s, "wrenhollow-1.2"), ""); }},
      {"target is a dangling link",
       [](const fs::path& s, Entries&) {
         // fs::exists follows links and reports false for this one, yet the name is taken and must
         // not be replaced.
         fs::create_symlink(s / "nowhere", image_dir(s, "wrenhollow-1.2"));
       }},
      {"no matching checksum", [](const fs::path&, Entries& e) { e.resize(1); }},
      {"uppercase digest published",
       [](const fs::path&, Entries& e) {
         // Digests are compared with regard to case, so an uppercase one does not match the
         // lowercase checksum file.
         for (IndexEntry& entry : e) {
           for (char& ch : entry.sha256) ch = static_cast<char>(toupper(ch));
         }
       }},
      {"no checksum file",
       [](const fs::path& s, Entries&) { fs::remove(checksum_path(s, "legacy")); }},
      {"blank checksum file",
       [](const fs::path& s, Entries&) { write_test_file(checksum_path(s, "legacy"), " \n"); }},
      {"legacy not installed",
       [](const fs::path& s, Entries&) { fs::remove(base_image_path(s, "legacy")); }},
      {"matching id leads outside images",
       [](const fs::path&, Entries& e) { e[1].id = "../escaped"; }},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path() / "state";
    make_legacy(state);
    Entries entries = published();
    c.change(state, entries);
    // Taken from above the state directory, so that anything created beside it would show up as
    // well.
    const Tree before = tree(tmp.path());
    // When the first match cannot be used, the result is empty even though "later" has the same
    // digest and a free name; there is no falling back to the next match.
    EXPECT_EQ("", adopt_legacy_image(state, entries)) << c.what;
    EXPECT_EQ(before, tree(tmp.path())) << c.what;
    // The tree compares names only, so a changed last_id has to be looked for in the content.
    EXPECT_EQ("last_id=legacy\nssh_port=2222\n", read_test_file(state / "settings")) << c.what;
  }
}
