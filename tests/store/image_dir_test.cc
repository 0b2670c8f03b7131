/*
 * Checks what the store reports about an image directory, given the files and links found in it.
 * The tests lay out a state directory below a temporary one, then ask ImageDir::inspect, the batch
 * call inspect_image_dirs or the listing functions for an answer. Tables pair a small function
 * that makes the files with the expected result. The batch is compared slot by slot with single
 * inspections, and a few known answers are pinned besides, so that both cannot be wrong in the
 * same way unnoticed.
 */
#include "store/image_dir.h"
#include "store/image_dir_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

// A commit record names 64 lower-case hexadecimal digits; anything else is no install.
#define kDigest "abc1230000000000000000000000000000000000000000000000000000000000"
#define kOtherDigest "0123abcd00000000000000000000000000000000000000000000000000000000"
// The same digits as kDigest apart from case, so a refusal can be due to the upper-case letters
// alone.
#define kUpperDigest "ABC1230000000000000000000000000000000000000000000000000000000000"

namespace {

// A digest of its own for directory `i`.
std::string numbered_digest(int i) {
  // Decimal digits are hexadecimal ones too, so padding with zeros gives an acceptable digest: 7
  // becomes 63 zeros and a 7.
  const std::string digits = std::to_string(i);
  return std::string(64 - digits.size(), '0') + digits;
}

}  // namespace
using Ids = std::vector<std::string>;

// What counts is where the path leads once links are followed: a regular file is an image, while a
// directory or a missing target is not. The id has to be acceptable as well; the hidden name and
// the one with a space fail although their files exist.
TEST(ImageExists, RegularBaseImageLinksFollowed) {
  const struct {
    const char* what;
    std::string id;
    // The first path is the image directory, which does not exist yet; the second lies outside the
    // state directory and holds link targets.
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
         // write_test_file makes missing parent directories, but create_symlink does not, so the
         // directory has to be made first.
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
         // Just the parent is made, because the link itself has to take the directory's name and
         // cannot replace an existing one.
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
    // A new directory for each row, since most rows use the same id and would otherwise see files
    // left by earlier ones.
    ScopedTempDir tmp;
    const fs::path state = tmp.path() / "state";
    c.make(image_dir(state, c.id), tmp.path());
    EXPECT_EQ(c.exists, ImageDir(state, c.id).inspect().installed) << c.what;
  }
}

// The first token after any blanks or blank lines is taken, and it must be 64 lower-case
// hexadecimal digits. Anything else gives an empty checksum, as does a good checksum file without
// an image beside it.
TEST(InstalledChecksum, FirstTokenOfInstalledImage) {
  const struct {
    const char* what;
    bool installed;
    const char* checksum;  // nullptr: no checksum file; "/": a directory
    const char* expected;
  } cases[] = {
      {"sha256sum form", true, kDigest "  base.qcow2\n", kDigest},
      {"CRLF", true, kDigest "\r\n", kDigest},
      {"leading blank lines", true, "\n\n  " kDigest " x\n", kDigest},
      {"not a digest: no install", true, "NotHex", ""},
      {"upper case: no install", true, kUpperDigest "  base.qcow2\n", ""},
      {"too short: no install", true, "abc123  base.qcow2\n", ""},
      {"only blanks", true, " \t\r\n", ""},
      {"empty", true, "", ""},
      {"no checksum file", true, nullptr, ""},
      {"checksum is a directory", true, "/", ""},
      {"not installed", false, kDigest "  base.qcow2\n", ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path();
    // Made in every row, so that the "not installed" row lacks the image and not the whole
    // directory.
    fs::create_directories(image_dir(state, "img"));
    if (c.installed) write_test_file(base_image_path(state, "img"), "x");
    // The marker is compared as a std::string because == on two char pointers would compare
    // addresses.
    if (c.checksum != nullptr && std::string(c.checksum) == "/")
      fs::create_directories(checksum_path(state, "img"));
    else if (c.checksum != nullptr)
      write_test_file(checksum_path(state, "img"), c.checksum);
    EXPECT_EQ(c.expected, ImageDir(state, "img").inspect().checksum) << c.what;
  }
}

// A name that exists is enough: an empty file counts, and so does a directory. A link whose target
// is missing does not, and "image-id" alone does not either, although ImageDir lists it among the
// saved state files.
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
    EXPECT_EQ(c.saved, ImageDir(tmp.path(), "img").inspect().has_saved_state) << c.what;
  }
}

TEST(PartialSize, SizeOrZero) {
  ScopedTempDir tmp;
  const fs::path& state = tmp.path();
  write_test_file(image_dir(state, "some") / "base.qcow2.part", "12345");
  // A file system may report a nonzero size for a directory, so the answer of 0 below shows that
  // the file type is looked at too.
  fs::create_directories(image_dir(state, "dir") / "base.qcow2.part");
  fs::create_directories(image_dir(state, "none"));
  EXPECT_EQ(5u, ImageDir(state, "some").inspect().partial_size);
  EXPECT_EQ(0u, ImageDir(state, "dir").inspect().partial_size);
  EXPECT_EQ(0u, ImageDir(state, "none").inspect().partial_size);
  EXPECT_EQ(0u, ImageDir(state, "missing").inspect().partial_size);
}

// Enough directories that the inspection is spread over threads; each one differs from its
// neighbours, so a result landing in the wrong slot shows.
TEST(InspectImageDirs, ManyDirectoriesMatchOneByOne) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "img-" + std::to_string(i);
    names.push_back(id);
    // The divisors 3, 5, 7 and 2 share no factor, so each combination of files turns up within 210
    // directories. Two in three hold an image, and half of those have a checksum as well.
    if (i % 3 != 0) write_test_file(base_image_path(state, id), std::string(i % 17, 'x'));
    if (i % 3 == 1)
      write_test_file(checksum_path(state, id), numbered_digest(i) + "  base.qcow2\n");
    if (i % 5 == 0) write_test_file(image_dir(state, id) / "disk.qcow2", "changes");
    if (i % 7 == 0) write_test_file(partial_path(state, id), std::string(i % 11, 'p'));
    if (i % 2 == 0)
      write_test_file(meta_path(state, id),
                      "{\"id\":\"" + id + "\",\"version\":\"v" + std::to_string(i) + "\"}");
  }
  // Neither of these two has a directory: one is a valid id with nothing on disk, the other an id
  // that would lead out of the images directory. Both must still get a slot, or the results would
  // no longer line up with the names.
  names.push_back("no-such-image");
  names.push_back("../escape");

  const int fd = open_images_dir(state);
  ASSERT_GE(fd, 0);
  // These point into names, which must not grow from here on, as a reallocation would leave them
  // dangling.
  std::vector<const std::string*> ids;
  for (const std::string& name : names) ids.push_back(&name);
  const std::vector<ImageDirState> all = inspect_image_dirs(fd, ids, true);
  ASSERT_EQ(names.size(), all.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The single inspection is the reference. It asks for the metadata as the batch did, or
    // has_meta would differ.
    const ImageDirState one = ImageDir(state, names[i]).inspect(true);
    EXPECT_EQ(one.installed, all[i].installed) << names[i];
    EXPECT_EQ(one.base_size, all[i].base_size) << names[i];
    EXPECT_EQ(one.checksum, all[i].checksum) << names[i];
    EXPECT_EQ(one.has_saved_state, all[i].has_saved_state) << names[i];
    EXPECT_EQ(one.partial_size, all[i].partial_size) << names[i];
    EXPECT_EQ(one.has_meta, all[i].has_meta) << names[i];
    EXPECT_EQ(one.meta.version, all[i].meta.version) << names[i];
  }
  // Fixed answers worked out from the loop: 1 % 3 is 1, so directory 1 has an image and a
  // checksum; 7 is divisible by 7, so directory 7 has a partial file of 7 % 11 = 7 bytes.
  EXPECT_TRUE(all[1].installed);
  EXPECT_EQ(numbered_digest(1), all[1].checksum);
  EXPECT_EQ(7u, all[7].partial_size);
  EXPECT_FALSE(all[names.size() - 1].installed);
  ::close(fd);

  // The listing names every directory with an acceptable id, installed or not.
  size_t dirs = 0;
  // Counted on disk because some numbers get no directory at all: 3 is odd and divisible by 3 but
  // not by 5 or 7, so nothing was written for it.
  for (const std::string& name : names) dirs += fs::is_directory(image_dir(state, name)) ? 1 : 0;
  EXPECT_EQ(dirs, list_image_dir_names(state).size());
}

TEST(ListLocalImageIds, NoImagesDirectory) {
  ScopedTempDir tmp;
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path() / "missing"));
  // The state directory exists this time, but "images" cannot be opened as a directory; the answer
  // is an empty list again.
  write_test_file(tmp.path() / "images", "a file where the directory belongs");
  EXPECT_EQ(Ids{}, list_local_image_ids(tmp.path()));
}

TEST(ListLocalImageIds, InstalledImagesOnlyInByteOrder) {
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  const fs::path images = images_dir(state);
  // Written in mixed order, so a sorted result cannot come from the order of creation. In byte
  // order capitals come before small letters, and "a1" before "alpha" because '1' is less than
  // 'l'.
  for (const char* id : {"beta", "alpha", "a1", "Alpha", "Z", "a"})
    write_test_file(base_image_path(state, id), "x");
  // From here to "dirbase" each entry fails for one reason: a hidden name, a partial file without
  // an image, a file instead of a directory, a space in the name, and a directory where the image
  // belongs.
  write_test_file(images / ".cache" / "base.qcow2", "x");
  write_test_file(images / "partial" / "base.qcow2.part", "x");
  write_test_file(images / "plainfile", "x");
  write_test_file(images / "bad name" / "base.qcow2", "x");
  write_test_file(images / "dirbase" / "base.qcow2" / "inside", "x");

  write_test_file(tmp.path() / "elsewhere" / "base.qcow2", "x");
  // A link to a directory that holds an image is listed under the link's name; the next one leads
  // nowhere and is left out.
  fs::create_directory_symlink(tmp.path() / "elsewhere", images / "linked");
  fs::create_directory_symlink(tmp.path() / "nowhere", images / "dangling");
  // Links that lead back to themselves, directly or by way of each other, cannot be resolved. The
  // listing has to skip them and still return the good entries.
  fs::create_symlink(images / "loop", images / "loop");
  fs::create_symlink(images / "ping", images / "pong");
  fs::create_symlink(images / "pong", images / "ping");
  fs::create_directories(images / "looped");
  // The same loop one level down: the directory is real, but its image is a link to itself.
  fs::create_symlink(images / "looped" / "base.qcow2", images / "looped" / "base.qcow2");

  EXPECT_EQ((Ids{"Alpha", "Z", "a", "a1", "alpha", "beta", "linked"}), list_local_image_ids(state));
}

TEST(ImageDirInspect, FilesOnDiskToAnswer) {
  using Make = std::function<void(const fs::path& dir, const fs::path& outside)>;
  // The rows fill these in by position, so a field added or moved here changes the meaning of
  // every row.
  struct Want {
    bool installed;
    // The size of the file a link leads to, and 0 whenever nothing is installed.
    uint64_t base_size;
    const char* checksum;
    // Needs both an image and its checksum: "image only" is installed but not complete, and
    // "checksum without image" is neither.
    bool complete;
    bool saved;
    uint64_t partial;
    // A file that parses is not enough: the row holding "[1]" is valid JSON but no object, and
    // expects false.
    bool has_meta;
    const char* label;
  };
  // Rows that write this text capture it by reference, which holds because they run before the
  // test body ends.
  const char* const sums = kOtherDigest "  base.qcow2\n";
  const struct {
    const char* what;
    Make make;
    Want want;
  } cases[] = {
      {"no directory",
       [](const fs::path&, const fs::path&) {},
       {false, 0, "", false, false, 0, false, ""}},
      {"empty directory",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d); },
       {false, 0, "", false, false, 0, false, ""}},
      {"image only",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2", "12345"); },
       {true, 5, "", false, false, 0, false, ""}},
      {"image and checksum",
       [&](const fs::path& d, const fs::path&) {
         write_test_file(d / "base.qcow2", "123");
         write_test_file(d / "base.qcow2.sha256", sums);
       },
       {true, 3, kOtherDigest, true, false, 0, false, ""}},
      {"checksum without image",
       [&](const fs::path& d, const fs::path&) { write_test_file(d / "base.qcow2.sha256", sums); },
       {false, 0, "", false, false, 0, false, ""}},
      {"link at base to a file",
       [&](const fs::path& d, const fs::path& o) {
         // Seven bytes, so the expected base_size of 7 is that of the target and not of the link.
         write_test_file(o / "real.qcow2", "1234567");
         fs::create_directories(d);
         fs::create_symlink(o / "real.qcow2", d / "base.qcow2");
         write_test_file(d / "base.qcow2.sha256", sums);
       },
       {true, 7, kOtherDigest, true, false, 0, false, ""}},
      {"dangling link at base",
       [&](const fs::path& d, const fs::path& o) {
         fs::create_directories(d);
         fs::create_symlink(o / "missing", d / "base.qcow2");
         // A checksum beside a link that leads nowhere must not be reported, just as when there is
         // no image at all.
         write_test_file(d / "base.qcow2.sha256", sums);
       },
       {false, 0, "", false, false, 0, false, ""}},
      {"directory at base",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d / "base.qcow2"); },
       {false, 0, "", false, false, 0, false, ""}},
      {"partial download",
       [](const fs::path& d, const fs::path&) {
         write_test_file(d / "base.qcow2.part", std::string(1000, 'p'));
         // The resume record adds nothing to partial_size, which stays 1000, and does not count as
         // the image's metadata.
         write_test_file(d / "base.qcow2.part.meta", "abc\n");
       },
       {false, 0, "", false, false, 1000, false, ""}},
      {"link at the partial file",
       [](const fs::path& d, const fs::path& o) {
         // Links are followed here too: the partial size is the target's three bytes.
         write_test_file(o / "elsewhere", "xyz");
         fs::create_directories(d);
         fs::create_symlink(o / "elsewhere", d / "base.qcow2.part");
       },
       {false, 0, "", false, false, 3, false, ""}},
      {"image being replaced",
       [](const fs::path& d, const fs::path&) {
         // The old image goes on being reported as installed, with its own size, while the two
         // bytes of its successor are counted apart.
         write_test_file(d / "base.qcow2", "old");
         write_test_file(d / "base.qcow2.part", "ne");
       },
       {true, 3, "", false, false, 2, false, ""}},
      {"saved disk",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "disk.qcow2", ""); },
       {false, 0, "", false, true, 0, false, ""}},
      {"saved boot environment",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "uboot-env.img", "e"); },
       {false, 0, "", false, true, 0, false, ""}},
      {"image-id alone",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "image-id", "img\n"); },
       {false, 0, "", false, false, 0, false, ""}},
      {"meta",
       [&](const fs::path& d, const fs::path&) {
         write_test_file(d / "base.qcow2", "1");
         write_test_file(d / "base.qcow2.sha256", sums);
         write_test_file(d / "meta.json", "{\"label\": \"Named\", \"version\": \"2\"}");
       },
       {true, 1, kOtherDigest, true, false, 0, true, "Named"}},
      {"meta that is no object",
       [](const fs::path& d, const fs::path&) { write_test_file(d / "meta.json", "[1]"); },
       {false, 0, "", false, false, 0, false, ""}},
      {"directory is a link",
       [&](const fs::path& d, const fs::path& o) {
         write_test_file(o / "real" / "base.qcow2", "ab");
         write_test_file(o / "real" / "base.qcow2.sha256", sums);
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(o / "real", d);
       },
       {true, 2, kOtherDigest, true, false, 0, false, ""}},
      {"file where the directory belongs",
       [](const fs::path& d, const fs::path&) { write_test_file(d, "not a directory"); },
       {false, 0, "", false, false, 0, false, ""}},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path state = tmp.path() / "state";
    // Built before the files are made, which works because it holds paths alone; the disk is read
    // when inspect is called.
    const ImageDir dir(state, "img");
    c.make(dir.dir, tmp.path());
    const ImageDirState got = dir.inspect(true);
    EXPECT_EQ(c.want.installed, got.installed) << c.what;
    EXPECT_EQ(c.want.base_size, got.base_size) << c.what;
    EXPECT_EQ(c.want.checksum, got.checksum) << c.what;
    EXPECT_EQ(c.want.complete, got.install_complete()) << c.what;
    EXPECT_EQ(c.want.saved, got.has_saved_state) << c.what;
    EXPECT_EQ(c.want.partial, got.partial_size) << c.what;
    EXPECT_EQ(c.want.has_meta, got.has_meta) << c.what;
    EXPECT_EQ(c.want.label, got.meta.label) << c.what;
    // Without being asked, "meta.json" is not read.
    EXPECT_FALSE(dir.inspect().has_meta) << c.what;
  }
}

TEST(ImageDirInspect, InvalidIdHoldsNothing) {
  ScopedTempDir tmp;
  write_test_file(tmp.path() / "images" / ".hidden" / "base.qcow2", "x");
  // "images/.." is the temporary directory itself, so this is the file that the id ".." would find
  // if ids were not checked.
  write_test_file(tmp.path() / "base.qcow2", "x");
  for (const char* id : {".hidden", "..", "", "a/b"}) {
    const ImageDirState got = ImageDir(tmp.path(), id).inspect(true);
    EXPECT_FALSE(got.installed) << id;
    EXPECT_FALSE(got.has_meta) << id;
  }
}

TEST(ImageDir, NamesEveryFileOnce) {
  // The path need not exist, since naming the files does not touch the disk.
  const ImageDir dir("/nonexistent/state", "a");
  EXPECT_EQ(fs::path("/nonexistent/state/images/a"), dir.dir);
  EXPECT_EQ(dir.dir / "base.qcow2", dir.image);
  EXPECT_EQ(dir.dir / "base.qcow2.part", dir.partial);
  EXPECT_EQ(dir.dir / "base.qcow2.part.meta", dir.resume_record);
  EXPECT_EQ(dir.dir / "base.qcow2.sha256", dir.checksum);
  EXPECT_EQ(dir.dir / "meta.json", dir.meta);
  // Vectors compare in order, so the sequence of these three names is pinned along with the names.
  EXPECT_EQ((std::vector<fs::path>{dir.dir / "disk.qcow2", dir.dir / "uboot-env.img",
                                   dir.dir / "image-id"}),
            dir.saved_state);
}
