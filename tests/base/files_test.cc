/*
 * Checks the file helpers for reading, atomic writing, staging and moving against real files, each
 * test in a temporary directory of its own. Failures are provoked with real obstacles, such as a
 * FIFO, a link to a device, or a directory where a file should go. Most checks come in pairs: the
 * call's result, then what is left on disk, where names_in shows whether a temporary stayed
 * behind.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// A set, so the order of the listing does not matter. A directory that cannot be read gives an
// empty set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.insert(entry.path().filename().string());
  return names;
}

// Has to match the name write_file_atomic gives its temporary in this process. If that scheme
// changes, this must follow, or the tests below put their obstacle where the writer never meets
// it.
std::string temp_name_for(const fs::path& target) {
  return target.filename().string() + ".tmp" + std::to_string(getpid());
}

}  // namespace

TEST(ReadFile, WholeContentOrUntouched) {
  ScopedTempDir tmp;
  // The length is given because the text holds a NUL, at which the plain constructor would stop.
  // The CR LF and the byte 0xff would show any translation of the content.
  const std::string binary("a\0b\r\n\xff", 6);
  write_test_file(tmp.path() / "bin", binary);
  write_test_file(tmp.path() / "empty", "");

  // Old content shows two things: success replaces the string instead of appending to it, and
  // failure leaves it alone.
  std::string out = "old";
  EXPECT_TRUE(read_file(tmp.path() / "bin", out));
  EXPECT_EQ(binary, out);
  EXPECT_TRUE(read_file(tmp.path() / "empty", out));
  EXPECT_EQ("", out);

  out = "old";
  EXPECT_FALSE(read_file(tmp.path() / "missing", out));
  EXPECT_EQ("old", out);
}

// Anything but a regular file of bounded size is unreadable, as a missing file is: a link to a
// device must not be read forever, a FIFO must not block the open.
TEST(ReadFile, OnlyBoundedRegularFiles) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path();
  write_test_file(dir / "real", "content\n");
  fs::create_symlink(dir / "real", dir / "link_to_real");
  fs::create_symlink("/dev/zero", dir / "link_to_zero");
  fs::create_directories(dir / "dir");
  // No process writes to this FIFO, so an open for reading that blocks would hang the test instead
  // of failing it.
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  // The limit is inclusive: a file of exactly this size is read, and one byte more is refused.
  write_test_file(dir / "limit", std::string(kSmallFileLimit, 'x'));
  write_test_file(dir / "over", std::string(kSmallFileLimit + 1, 'x'));

  const struct {
    const char* name;
    bool readable;
  } cases[] = {{"real", true}, {"link_to_real", true}, {"limit", true}, {"link_to_zero", false},
               {"dir", false}, {"fifo", false},        {"over", false}};
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(c.readable, read_file(dir / c.name, out)) << c.name;
    if (!c.readable) {
      EXPECT_EQ("old", out) << c.name;
    }
  }

  std::string out;
  // A limit passed in replaces the default in both directions: the file refused above is now read,
  // while the 8 bytes of "content\n" exceed a limit of 3.
  EXPECT_TRUE(read_file(dir / "over", out, kSmallFileLimit + 1));
  EXPECT_FALSE(read_file(dir / "real", out, 3));
  // The names below are looked up relative to this descriptor, and the same rules hold: a link to
  // a regular file is followed, a FIFO refused.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read_file_at(fd, "link_to_real", out));
  EXPECT_EQ("content\n", out);
  EXPECT_FALSE(read_file_at(fd, "fifo", out));
  ::close(fd);
}

// The one open of a file to read names what a file of another kind is, without blocking on it.
TEST(OpenRegularFile, RefusesOtherKindsByName) {
  ScopedTempDir tmp;
  const fs::path dir = tmp.path();
  write_test_file(dir / "real", "content\n");
  fs::create_symlink("/dev/zero", dir / "link_to_zero");
  fs::create_directories(dir / "dir");
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  // A file of the wrong kind has code 0, since no system call failed, and only the reason tells
  // what it is. A missing file carries the system's code and text.
  const struct {
    const char* name;
    int code;
    const char* reason;
  } cases[] = {{"real", 0, ""},
               {"fifo", 0, "a FIFO, not a regular file"},
               {"link_to_zero", 0, "a character device, not a regular file"},
               {"dir", 0, "a directory, not a regular file"},
               {"missing", ENOENT, "No such file or directory"}};
  for (const auto& c : cases) {
    FileError error;
    const int fd = open_regular_file(dir / c.name, error);
    // An empty reason marks the case that is expected to open.
    EXPECT_EQ(c.reason[0] == '\0', fd >= 0) << c.name;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(c.code, error.code) << c.name;
    EXPECT_EQ(c.reason, error.reason) << c.name;
  }
  std::string out;
  FileError error;
  EXPECT_FALSE(read_file(dir / "real", out, 3, error));
  // The message names the limit, not the size of the file.
  EXPECT_EQ("larger than 3 B", error.reason);
}

TEST(ReadFile, LargerThanOneChunk) {
  ScopedTempDir tmp;
  std::string big;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it repeats.
  // A chunk lost or read twice would change the length.
  for (int i = 0; i < 50000; ++i) big += static_cast<char>(i * 7);
  write_test_file(tmp.path() / "big", big);
  std::string out;
  ASSERT_TRUE(read_file(tmp.path() / "big", out));
  EXPECT_EQ(big, out);
}

TEST(WriteFileAtomic, ExactContentAndNoTemporaryLeft) {
  ScopedTempDir tmp;
  const fs::path target = tmp.path() / "settings";
  // All three go to the same target, so the later ones also replace existing content. The empty
  // one comes last and must leave an empty file, not the previous text.
  for (const std::string& content :
       {std::string("first\n"), std::string("x\0y\r\n", 5), std::string()}) {
    ASSERT_TRUE(write_file_atomic(target, content));
    EXPECT_EQ(content, read_test_file(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(std::set<std::string>{"settings"}, names_in(tmp.path()));
  }
}

TEST(WriteFileAtomic, MissingDirectoryCreatesNothing) {
  ScopedTempDir tmp;
  EXPECT_FALSE(write_file_atomic(tmp.path() / "nodir" / "file", "x"));
  // The missing parent is not created on the way to the failure.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WriteFileAtomic, FailureCarriesTheSystemsError) {
  ScopedTempDir tmp;
  FileError error;
  EXPECT_FALSE(write_file_atomic(tmp.path() / "nodir" / "file", "x", error));
  EXPECT_EQ(ENOENT, error.code);
  EXPECT_EQ(std::strerror(ENOENT), error.reason);
}

TEST(StageFile, NothingInPlaceUntilItLandsAndNothingLeftWhenDiscarded) {
  ScopedTempDir tmp;
  const fs::path target = tmp.path() / "meta.json";
  write_test_file(target, "old");
  StagedFile staged;
  FileError error;
  ASSERT_TRUE(stage_file(target, "new", staged, error)) << error.reason;
  EXPECT_EQ("old", read_test_file(target));
  EXPECT_EQ("new", read_test_file(staged.temporary));
  // Discarding removes the temporary and leaves the target as it was. The same StagedFile is then
  // staged again, so it has to be reusable after a discard.
  discard_staged_file(staged);
  EXPECT_EQ(std::set<std::string>{"meta.json"}, names_in(tmp.path()));
  ASSERT_TRUE(stage_file(target, "new", staged, error)) << error.reason;
  ASSERT_TRUE(land_staged_file(staged, error)) << error.reason;
  EXPECT_EQ("new", read_test_file(target));
  EXPECT_EQ(std::set<std::string>{"meta.json"}, names_in(tmp.path()));
}

TEST(WriteFileAtomic, FailedRenameRemovesTemporary) {
  ScopedTempDir tmp;
  const fs::path target = tmp.path() / "blocked";
  // A file cannot be renamed over a directory, so the content is written first and only the last
  // step fails. The temporary must then be cleaned up.
  fs::create_directories(target / "inside");
  EXPECT_FALSE(write_file_atomic(target, "content"));
  EXPECT_EQ(std::set<std::string>{"blocked"}, names_in(tmp.path()));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteFileAtomic, UnopenableTemporaryKeepsOldContent) {
  ScopedTempDir tmp;
  const fs::path target = tmp.path() / "file";
  write_test_file(target, "old");
  // Something that is not a file already holds the temporary name.
  fs::create_directories(tmp.path() / temp_name_for(target) / "keep");
  // The directory at the temporary name is not empty, so neither opening it for writing nor a
  // simple delete gets it out of the way. The write has to fail before it touches the target.
  EXPECT_FALSE(write_file_atomic(target, "new"));
  EXPECT_EQ("old", read_test_file(target));
  EXPECT_TRUE(fs::is_directory(tmp.path() / temp_name_for(target) / "keep"));
}

TEST(WriteFileAtomic, LinkAtTheTemporaryNameIsNeverFollowed) {
  ScopedTempDir tmp;
  const fs::path target = tmp.path() / "settings";
  const fs::path victim = tmp.path() / "victim";
  write_test_file(target, "old");
  write_test_file(victim, "precious");
  fs::create_symlink(victim, tmp.path() / temp_name_for(target));
  // Had the writer opened the link, these bytes would have ended up in `victim`.
  EXPECT_TRUE(write_file_atomic(target, std::string(100000, 'x')));
  EXPECT_EQ(std::string(100000, 'x'), read_test_file(target));
  EXPECT_EQ("precious", read_test_file(victim));
  // The planted link is gone as well: its name was taken over by the real temporary, which was
  // then renamed to the target.
  EXPECT_EQ((std::set<std::string>{"settings", "victim"}), names_in(tmp.path()));
}

TEST(MovePath, MissingSourceCountsAsMoved) {
  ScopedTempDir tmp;
  std::string error = "untouched";
  EXPECT_TRUE(move_path(tmp.path() / "missing", tmp.path() / "to", error));
  // Success does not clear the error string, so a caller has to go by the return value.
  EXPECT_EQ("untouched", error);
  EXPECT_FALSE(fs::exists(tmp.path() / "to"));
}

TEST(MovePath, MovesFilesDirectoriesAndLinksThemselves) {
  ScopedTempDir tmp;
  const fs::path& d = tmp.path();
  std::string error;

  write_test_file(d / "a", "A");
  write_test_file(d / "b", "B");
  // The destination already exists and is replaced, as rename does with a file.
  ASSERT_TRUE(move_path(d / "a", d / "b", error)) << error;
  EXPECT_FALSE(fs::exists(d / "a"));
  EXPECT_EQ("A", read_test_file(d / "b"));

  fs::create_directories(d / "dir" / "sub");
  write_test_file(d / "dir" / "sub" / "f", "F");
  ASSERT_TRUE(move_path(d / "dir", d / "moved", error)) << error;
  EXPECT_EQ("F", read_test_file(d / "moved" / "sub" / "f"));

  write_test_file(d / "target", "T");
  fs::create_symlink(d / "target", d / "link");
  // The link itself moves, and the file it points to stays where it is.
  ASSERT_TRUE(move_path(d / "link", d / "link2", error)) << error;
  EXPECT_TRUE(fs::is_symlink(d / "link2"));
  EXPECT_EQ("T", read_test_file(d / "target"));

  // A check that follows links would take this one for a missing source, which counts as moved.
  // Finding the link at its new name proves that it really was moved.
  fs::create_symlink(d / "nowhere", d / "dangling");
  ASSERT_TRUE(move_path(d / "dangling", d / "dangling2", error)) << error;
  EXPECT_TRUE(fs::is_symlink(d / "dangling2"));
}

TEST(MovePath, FailureNamesSourceAndKeepsIt) {
  ScopedTempDir tmp;
  const fs::path from = tmp.path() / "disk.qcow2";
  const fs::path to = tmp.path() / "occupied";
  write_test_file(from, "data");
  // A directory that is not empty blocks the move, since a file cannot be renamed over it.
  fs::create_directories(to / "inside");
  std::string error;
  EXPECT_FALSE(move_path(from, to, error));
  const std::string prefix = "cannot move " + from.string() + ": ";
  EXPECT_EQ(prefix, error.substr(0, prefix.size())) << error;
  // Something has to follow the prefix, namely the reason. The destination must not appear in the
  // message.
  EXPECT_GT(error.size(), prefix.size());
  EXPECT_EQ(std::string::npos, error.find("occupied"));
  EXPECT_EQ("data", read_test_file(from));
}
