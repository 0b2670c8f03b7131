/*
 * Feeds configuration text to apply_config_text and checks the two things it leaves behind: the
 * fields of an Options and a list of warnings. The tests cover how a line is split, what a refused
 * line costs, how a second text combines with a first, and that the keys follow the option table.
 * Options carries its values over from one call to the next, which is how lower and higher sources
 * are layered.
 */
#include "cli/config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConfigText, KeysAreTheLongOptionNamesWithoutDashes) {
  Options options;
  std::vector<std::string> warnings;
  // A line is split at its first '=' and both halves are trimmed, so ca-bundle keeps "/etc/ca =
  // odd.pem" and the carriage return of a CRLF line is gone. An empty value is accepted without a
  // warning.
  apply_config_text(
      "# defaults\n"
      "\n"
      "  index-url =  https://i/x.json  \r\n"
      "default-id=beta\n"
      "ca-bundle = /etc/ca = odd.pem\n"
      "app-version =\n",
      "cfg", options, warnings);
  EXPECT_EQ(std::vector<std::string>{}, warnings);
  EXPECT_EQ("https://i/x.json", options.index_url);
  EXPECT_EQ("beta", options.default_id);
  EXPECT_EQ("/etc/ca = odd.pem", options.ca_bundle);
  EXPECT_EQ("", options.app_version);
}

TEST(ConfigText, EachBadLineIsOneWarningAndTheRestApplies) {
  const struct {
    const char* line;
    const char* warning;
  } cases[] = {
      {"colour = blue", "cfg:2: unknown key colour"},
      {"--index-url = x", "cfg:2: unknown key --index-url"},
      {"help = yes", "cfg:2: unknown key help"},
      {"= x", "cfg:2: unknown key "},
      {"no equals sign", "cfg:2: expected key = value"},
      {"mirror = nothing", "cfg:2: invalid mirror rule nothing: expected FROM=TO"},
  };
  for (const auto& c : cases) {
    Options options;
    std::vector<std::string> warnings;
    // The bad line is the second of three: its warning must say cfg:2, and the good lines around
    // it show that reading goes on.
    apply_config_text(std::string("default-id = a\n") + c.line + "\nfallback-url = u\n", "cfg",
                      options, warnings);
    EXPECT_EQ(std::vector<std::string>{c.warning}, warnings) << c.line;
    EXPECT_EQ("a", options.default_id) << c.line;
    EXPECT_EQ("u", options.fallback_url) << c.line;
  }
}

TEST(ConfigText, TheLaterKeyWinsAndMirrorsAddUpReplacingTheLowerSources) {
  Options options;
  std::vector<std::string> warnings;
  apply_config_text("mirror = http://s/=http://t/\ndefault-id = x\n", "system", options, warnings);
  ASSERT_EQ(1u, options.mirrors.size());
  apply_config_text(
      "default-id = y\n"
      "mirror = bad\n"
      "mirror = http://a/=http://b/\n"
      "default-id = z\n"
      "mirror = http://c/=http://d/\n",
      "user", options, warnings);
  EXPECT_EQ(1u, warnings.size());
  EXPECT_EQ("z", options.default_id);
  ASSERT_EQ(2u, options.mirrors.size());
  EXPECT_EQ("http://b/", options.mirrors[0].to);
  EXPECT_EQ("http://d/", options.mirrors[1].to);
}

TEST(ConfigText, EveryOptionRowIsAKey) {
  for (const OptionRow& row : global_option_table()) {
    Options options;
    std::vector<std::string> warnings;
    // A value some options refuse: that is a warning of the option, never an unknown key.
    apply_config_text(config_key(row) + " = 1\n", "cfg", options, warnings);
    for (const std::string& warning : warnings)
      EXPECT_EQ(std::string::npos, warning.find("unknown key")) << row.name;
  }
}

}  // namespace
