/*
 * Checks how single options get into an Options and from there into HttpOptions, without a command
 * line. set_option writes one named value, clear_option empties one, and http_options derives the
 * transfer settings from the result. The outcome tells an unknown name from a refused value, and
 * the error text comes back through the last argument.
 */
#include "cli/options.h"
#include "cli/option_table.h"

#include <gtest/gtest.h>

namespace {

TEST(Options, TransferSettingsNameTheVersionVerbatim) {
  const struct {
    const char* app_version;
    const char* ca_bundle;
    const char* user_agent;
  } cases[] = {
      {"0.1.0", "", "wrenhollow-emulator-launcher/0.1.0"},
      {"", "/etc/ca.pem", "wrenhollow-emulator-launcher/"},
      {"2.0 beta", "x", "wrenhollow-emulator-launcher/2.0 beta"},
  };
  for (const auto& c : cases) {
    Options options;
    options.app_version = c.app_version;
    options.ca_bundle = c.ca_bundle;
    options.mirrors = {{"https://o/", "http://m/"}};
    const HttpOptions http = http_options(options);
    EXPECT_EQ(c.user_agent, http.user_agent);
    EXPECT_EQ(c.ca_bundle, http.ca_bundle);
    ASSERT_EQ(1u, http.mirrors.size());
    EXPECT_EQ("http://m/", http.mirrors[0].to);
  }
}

TEST(Options, OnlyTheValueTakingOptionsAreSet) {
  Options options;
  std::string error;
  EXPECT_EQ(OptionOutcome::set, set_option(options, "--default-id", " x ", error));
  EXPECT_EQ(OptionOutcome::set, set_option(options, "--state", "--help", error));
  EXPECT_EQ(" x ", options.default_id);
  EXPECT_EQ("--help", options.state_dir.string());
  // The name must match exactly, dashes included, and "--state=x" is not split here. set_option
  // does not know --help and --version either.
  for (const char* name : {"--help", "--version", "--state=x", "-s", "state"})
    EXPECT_EQ(OptionOutcome::unknown, set_option(options, name, "v", error)) << name;
}

TEST(Options, MirrorRulesAddUpAndABadOneIsRefused) {
  Options options;
  std::string error;
  EXPECT_EQ(OptionOutcome::set, set_option(options, "--mirror", "https://o/=http://m/", error));
  EXPECT_EQ(OptionOutcome::set, set_option(options, "--mirror", "https://p/=http://n/", error));
  EXPECT_EQ(OptionOutcome::bad_value, set_option(options, "--mirror", "no-rule", error));
  EXPECT_NE("", error);
  // The refused rule has left the two good ones as they were.
  ASSERT_EQ(2u, options.mirrors.size());
  EXPECT_EQ("http://n/", options.mirrors[1].to);
  // Clearing touches the named option alone. A list needs it, since setting --mirror again only
  // appends.
  clear_option(options, "--default-id");
  EXPECT_EQ(2u, options.mirrors.size());
  clear_option(options, "--mirror");
  EXPECT_TRUE(options.mirrors.empty());
}

}  // namespace
