/*
 * Checks a netrc parser and the lookup over its result. Input texts go through parse_netrc, which
 * fills a list of host, login and password records, or returns false with an error message. The
 * lookup, find_netrc_machine, is tested on hand-built lists, so it does not depend on the parser.
 */
#include "net/netrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Netrc, BlocksAndTheirFields) {
  const struct {
    const char* text;
    // An empty host stands for the default block. An account value and stray words before a block
    // leave no trace in the records.
    std::vector<NetrcMachine> machines;
  } cases[] = {
      {"", {}},
      {"machine a login u password p", {{"a", "u", "p"}}},
      {"machine a\n  login u\n  password p\n\nmachine b login v password q\n",
       {{"a", "u", "p"}, {"b", "v", "q"}}},
      {"default login d password e", {{"", "d", "e"}}},
      {"machine a login \"two words\" password \"with \\\"quote\\\"\"",
       {{"a", "two words", "with \"quote\""}}},
      {"machine a account x login u password p", {{"a", "u", "p"}}},
      // A macro's lines are not blocks.
      {"macdef init\nmachine fake login x password y\n\nmachine a login u password p",
       {{"a", "u", "p"}}},
      // A block without any credentials is kept: it stops the default from applying.
      {"machine a", {{"a", "", ""}}},
      {"login stray password words machine a login u password p", {{"a", "u", "p"}}},
  };
  for (const auto& c : cases) {
    std::vector<NetrcMachine> got;
    std::string error;
    ASSERT_TRUE(parse_netrc(c.text, got, error)) << c.text << ": " << error;
    // Stops the test on a count mismatch, since the loop below indexes both lists up to
    // got.size().
    ASSERT_EQ(c.machines.size(), got.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.machines[i].host, got[i].host) << c.text;
      EXPECT_EQ(c.machines[i].login, got[i].login) << c.text;
      EXPECT_EQ(c.machines[i].password, got[i].password) << c.text;
    }
  }
}

TEST(Netrc, IncompleteBlocksAreRefusedWithoutThePassword) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"machine a login u", "machine a has a login but no password"},
      {"machine b password secret", "machine b has a password but no login"},
      {"default login u", "the default block has a login but no password"},
      {"machine", "\"machine\" without a host name"},
      {"machine a login u password", "\"password\" without a value"},
      {"machine a login u password p machine c login v", "machine c has a login but no password"},
  };
  for (const auto& c : cases) {
    // Starts with one record, so a refused parse shows that it added nothing, even when an earlier
    // block in the text was complete.
    std::vector<NetrcMachine> got = {{"kept", "k", "k"}};
    std::string error;
    EXPECT_FALSE(parse_netrc(c.text, got, error)) << c.text;
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(1u, got.size());
    // Matters for the machine b row, whose text holds this password.
    EXPECT_EQ(std::string::npos, error.find("secret"));
  }
}

TEST(Netrc, HostThenDefault) {
  // The first default stands before the named host and still loses to it. Of the two defaults the
  // first wins, so "other" gives "d" and not "later". Host names match without regard to case.
  const std::vector<NetrcMachine> machines = {
      {"", "d", "1"}, {"Images.Example.org", "i", "2"}, {"", "later", "3"}};
  EXPECT_EQ("i", find_netrc_machine(machines, "images.example.org")->login);
  EXPECT_EQ("d", find_netrc_machine(machines, "other")->login);
  EXPECT_EQ(nullptr, find_netrc_machine({{"a", "u", "p"}}, "b"));
}

}  // namespace
