/*
 * Checks the settings file, a list of key=value lines directly in the state directory. Reading is
 * lenient: it trims blanks, skips what it does not know and falls back to empty fields, whereas
 * saving writes one exact form and replaces the file. Each saved record is read back to show that
 * the two sides agree.
 */
#include "store/settings.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

TEST(ReadSettings, NoFileGivesEmptyRecord) {
  ScopedTempDir tmp;
  LauncherSettings s = read_settings(tmp.path());
  EXPECT_EQ("", s.last_id);
  EXPECT_EQ("", s.ssh_port);
  // A directory in the place of the file must read as empty settings too, not as an error.
  fs::create_directories(tmp.path() / "settings" / "inside");
  s = read_settings(tmp.path());
  EXPECT_EQ("", s.last_id);
  EXPECT_EQ("", s.ssh_port);
}

TEST(ReadSettings, ToleratesHandEditedFiles) {
  // The two keys treat bad values differently. A last_id that is empty or no valid id is ignored
  // and leaves an earlier good one standing, while ssh_port takes any text and an empty value
  // clears it. A line splits at its first equals sign, so "ssh_port= a=b " gives "a=b".
  const struct {
    const char* what;
    const char* content;
    const char* last_id;
    const char* ssh_port;
  } cases[] = {
      {"written form", "last_id=beta\nssh_port=2222\n", "beta", "2222"},
      {"blanks and CRLF", "  last_id = abc \r\n", "abc", ""},
      {"no final newline", "ssh_port=22", "", "22"},
      {"blank and extra lines", "\n\n   \n# note\nother=1\nssh_port=off\n\n", "", "off"},
      {"key in capitals, no equals sign", "LAST_ID=abc\nlast_id\nlast_idx=abc\n", "", ""},
      {"last valid line wins", "last_id=a\nlast_id=b\n", "b", ""},
      {"path outside images ignored", "last_id=good\nlast_id=../x\n", "good", ""},
      {"absolute path ignored", "last_id=/etc\n", "", ""},
      {"empty last_id ignored", "last_id=good\nlast_id=\n", "good", ""},
      {"hidden name ignored", "last_id=.cache\n", "", ""},
      {"empty ssh_port clears", "ssh_port=2222\nssh_port=\n", "", ""},
      {"ssh_port taken untested", "ssh_port= a=b \n", "", "a=b"},
      {"equals sign in last_id value", "last_id=a=b\n", "", ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    write_test_file(tmp.path() / "settings", c.content);
    const LauncherSettings s = read_settings(tmp.path());
    EXPECT_EQ(c.last_id, s.last_id) << c.what;
    EXPECT_EQ(c.ssh_port, s.ssh_port) << c.what;
  }
}

TEST(SaveSettings, ExactBytesAndRoundTrip) {
  // An empty field gets no line at all, so two empty fields leave an empty file, which still has
  // to exist.
  const struct {
    LauncherSettings settings;
    const char* bytes;
  } cases[] = {
      {{"beta", "2222"}, "last_id=beta\nssh_port=2222\n"},
      {{"", "2222"}, "ssh_port=2222\n"},
      {{"beta", ""}, "last_id=beta\n"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    // The old content must vanish completely: neither the comment nor the unknown key is carried
    // over by a save.
    write_test_file(tmp.path() / "settings", "# comment\nlast_id=old\nother=1\n");
    ASSERT_TRUE(save_settings(tmp.path(), c.settings));
    ASSERT_TRUE(fs::is_regular_file(tmp.path() / "settings"));
    EXPECT_EQ(c.bytes, read_test_file(tmp.path() / "settings"));
    const LauncherSettings back = read_settings(tmp.path());
    EXPECT_EQ(c.settings.last_id, back.last_id);
    EXPECT_EQ(c.settings.ssh_port, back.ssh_port);
  }
}

TEST(SaveSettings, MissingStateDirectoryFails) {
  ScopedTempDir tmp;
  // Saving does not create the state directory, so the call reports failure and leaves nothing
  // behind.
  EXPECT_FALSE(save_settings(tmp.path() / "missing", {"beta", "22"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}
