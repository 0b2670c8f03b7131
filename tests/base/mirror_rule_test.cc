#include "base/mirror_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MirrorRule, ParsesRulesAndRejectsWhatIsNotAnHttpMirror) {
  struct Case {
    const char* text;
    bool ok;
    const char* from_or_error;
    const char* to;
  };
  const Case cases[] = {
      {"https://origin.example/img/=http://cache.lan:8080/img/", true,
       "https://origin.example/img/", "http://cache.lan:8080/img/"},
      {"HTTPS://o/=HTTP://m/", true, "HTTPS://o/", "HTTP://m/"},
      // Only the first "=" splits, so TO may carry a query.
      {"http://o/=http://m/?a=b", true, "http://o/", "http://m/?a=b"},
      {"http://o/", false, "invalid mirror rule http://o/: expected FROM=TO", nullptr},
      {"", false, "invalid mirror rule : expected FROM=TO", nullptr},
      {"=http://m/", false, "invalid mirror rule =http://m/: FROM is not an http or https URL",
       nullptr},
      {"http://o/=", false, "invalid mirror rule http://o/=: TO is not an http or https URL",
       nullptr},
      {"http://o/=file:///srv/mirror/", false,
       "invalid mirror rule http://o/=file:///srv/mirror/: TO is not an http or https URL",
       nullptr},
      {"file:///srv/=http://m/", false,
       "invalid mirror rule file:///srv/=http://m/: FROM is not an http or https URL", nullptr},
      {"ftp://o/=http://m/", false,
       "invalid mirror rule ftp://o/=http://m/: FROM is not an http or https URL", nullptr},
      {"http:///path=http://m/", false,
       "invalid mirror rule http:///path=http://m/: FROM is not an http or https URL", nullptr},
      {"http://o/=http://m/a b", false,
       "invalid mirror rule http://o/=http://m/a b: TO is not an http or https URL", nullptr},
      {"http://o/=https://user:secret@m/", true, "http://o/", "https://user:secret@m/"},
      {"http://o/=ftp://user:secret@m/", false,
       "invalid mirror rule http://o/=ftp://m/: TO is not an http or https URL", nullptr},
      // Rules that name no reachable host and port are refused when read, never met later.
      {"http://o/=http://user:pa/ss@m/img/", false,
       "invalid mirror rule http://o/=http://m/img/: TO cannot be used, its password holds an "
       "unencoded \"/\" (write it as %2F)",
       nullptr},
      {"http://o/=http://user:pa%2Fss@m/img/", true, "http://o/", "http://user:pa%2Fss@m/img/"},
      {"http://o:80x/=http://m/", false,
       "invalid mirror rule http://o:80x/=http://m/: FROM cannot be used, its port is not a number",
       nullptr},
      {"http://o/=http://user@:8080/", false,
       "invalid mirror rule http://o/=http://:8080/: TO cannot be used, it names no host", nullptr},
      {"http://o/=http://[::1]:8080/m/", true, "http://o/", "http://[::1]:8080/m/"},
      {"http://o/=http://[::1/m/", false,
       "invalid mirror rule http://o/=http://[::1/m/: TO cannot be used, its host has no closing "
       "\"]\"",
       nullptr},
      {"http://o:8080/=http://m:/", true, "http://o:8080/", "http://m:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MirrorRule rule;
    std::string error;
    ASSERT_EQ(c.ok, parse_mirror_rule(c.text, rule, error));
    if (c.ok) {
      EXPECT_EQ(c.from_or_error, rule.from);
      EXPECT_EQ(c.to, rule.to);
    } else {
      EXPECT_EQ(c.from_or_error, error);
    }
  }
}

TEST(MirrorRule, RuleListsSplitOnAnyWhitespaceAndStopAtTheFirstBadRule) {
  std::vector<MirrorRule> rules;
  std::string error;
  ASSERT_TRUE(
      parse_mirror_rules(" \thttp://a/=http://m1/\n\nhttps://b/=http://m2/  ", rules, error));
  ASSERT_EQ(2u, rules.size());
  EXPECT_EQ("http://a/", rules[0].from);
  EXPECT_EQ("http://m2/", rules[1].to);

  rules.clear();
  EXPECT_TRUE(parse_mirror_rules("  \n ", rules, error));
  EXPECT_TRUE(rules.empty());

  EXPECT_FALSE(parse_mirror_rules("http://a/=http://m1/ http://b/", rules, error));
  EXPECT_EQ("invalid mirror rule http://b/: expected FROM=TO", error);
}

TEST(MirrorRule, TheFirstMatchingPrefixRewritesTheUrl) {
  const std::vector<MirrorRule> rules = {
      {"https://origin.example/images/beta/", "http://beta-cache/"},
      {"https://origin.example/images/", "http://cache:8080/o/"},
      {"https://origin.example/", "http://never/"},
  };
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://origin.example/images/a.qcow2", "http://cache:8080/o/a.qcow2"},
      {"https://origin.example/images/beta/b.qcow2", "http://beta-cache/b.qcow2"},
      {"https://origin.example/other", "http://never/other"},
      // Byte-exact: another scheme, host case or a shorter URL is no match.
      {"http://origin.example/images/a.qcow2", ""},
      {"https://ORIGIN.example/images/a.qcow2", ""},
      {"https://origin.example", ""},
      {"file:///images/a.qcow2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, mirror_url(rules, c.url)) << c.url;
  EXPECT_EQ("", mirror_url({}, "https://origin.example/a"));
}

TEST(MirrorRule, CredentialsAreLeftOutOfPrintableUrls) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:secret@cache:8080/img", "http://cache:8080/img"},
      {"https://token@cache/img?x=1", "https://cache/img?x=1"},
      // An "@" in the path or query belongs to them, not to the authority.
      {"http://cache/a@b", "http://cache/a@b"},
      {"http://cache?u=a@b", "http://cache?u=a@b"},
      {"http://u:p@w@cache/x", "http://cache/x"},
      // A password with an unencoded "/" is hidden all the same.
      {"http://user:pa/ss@cache/img", "http://cache/img"},
      {"https://user:a/b/c@cache:8080/img?x=1", "https://cache:8080/img?x=1"},
      {"http://cache", "http://cache"},
      {"no scheme u:p@host", "no scheme u:p@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, without_credentials(c.url)) << c.url;
}

}  // namespace
