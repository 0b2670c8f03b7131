#include "cli/options.h"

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
  EXPECT_TRUE(set_option(options, "--default-id", " x "));
  EXPECT_TRUE(set_option(options, "--state", "--help"));
  EXPECT_EQ(" x ", options.default_id);
  EXPECT_EQ("--help", options.state_dir.string());
  for (const char* name : {"--mirror", "--help", "--version", "--state=x", "-s", "state"})
    EXPECT_FALSE(set_option(options, name, "v")) << name;
}

}  // namespace
