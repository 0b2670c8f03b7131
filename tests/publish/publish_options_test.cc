/*
 * Checks how the publish command's arguments become a PublishOptions and how an expiry text
 * becomes a time in Unix seconds. Both tests are driven by tables: the options table pins the
 * exact error text, the expiry table the resulting second. The parser receives its arguments
 * without a program name in front.
 */
#include "publish/publish_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The arguments are taken by value because argv needs writable characters; the pointers stay good
// until this function returns.
bool parse(std::vector<std::string> args, PublishOptions& o, std::string& error) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  return parse_publish_options(int(argv.size()), argv.data(), o, error);
}

TEST(PublishOptions, ValuesSwitchesAndUsageErrors) {
  PublishOptions o;
  std::string error;
  ASSERT_TRUE(parse({"site", "--key", "k.key", "--base-url=https://h/s/", "--expires", "30d",
                     "--no-zsync", "--dry-run"},
                    o, error))
      << error;
  EXPECT_EQ("site", o.site_dir);
  EXPECT_EQ("k.key", o.key_file);
  EXPECT_EQ("https://h/s/", o.base_url);
  EXPECT_EQ("30d", o.expires);
  EXPECT_FALSE(o.zsync);
  EXPECT_TRUE(o.dry_run);
  // An empty value counts as a missing one, whether it follows an equals sign or stands as its own
  // argument.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {{{}, "no SITE_DIR given"},
             {{"a", "b"}, "one SITE_DIR only"},
             {{"a", "--key"}, "--key needs a value"},
             {{"a", "--key="}, "--key needs a value"},
             {{"a", "--expires", ""}, "--expires needs a value"},
             {{"a", "--zsync", "--no-zsync"}, "--zsync and --no-zsync exclude each other"},
             {{"a", "--fast"}, "unknown option --fast"},
             {{"a", "--dry-run=yes"}, "unknown option --dry-run"}};
  for (const auto& c : bad) {
    // Fresh options for each row keep one row's values from reaching the next.
    PublishOptions p;
    EXPECT_FALSE(parse(c.args, p, error));
    EXPECT_EQ(c.error, error);
  }
}

TEST(ParseExpiry, DurationsAndTimes) {
  const int64_t now = 1700000000;
  const struct {
    const char* text;
    bool ok;
    int64_t expires;
  } cases[] = {{"90s", true, now + 90},
               {"15m", true, now + 900},
               {"12h", true, now + 43200},
               {"30d", true, now + 30 * 86400},
               {"2w", true, now + 14 * 86400},
               {"2030-01-01T00:00:00Z", true, 1893456000},
               {"2020-01-01T00:00:00Z", true, 1577836800},
               {"30", false, 0},
               {"d", false, 0},
               {"-3d", false, 0},
               {"3y", false, 0},
               {"soon", false, 0},
               {"99999999999w", false, 0}};
  for (const auto& c : cases) {
    int64_t expires = 0;
    std::string error;
    EXPECT_EQ(c.ok, parse_expiry(c.text, now, expires, error)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.expires, expires) << c.text;
    }
  }
}

}  // namespace
