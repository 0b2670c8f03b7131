/*
 * Checks how take_option_value reads an option whose value is either the next argument or the text
 * after an equals sign. Each row starts at index 0 with an empty value, and the outcome, the value
 * and the final index are compared.
 */
#include "base/option_word.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OptionWord, BothFormsOfAValueAndTheMissingOnes) {
  const struct {
    std::vector<std::string> args;
    OptionValue outcome;
    // Only the first equals sign splits, so "--url=a=b" yields "a=b". An empty next argument
    // counts as given, but nothing after the equals sign counts as missing.
    const char* value;
    size_t last;  // the index after the match
  } cases[] = {
      {{"--url", "u"}, OptionValue::given, "u", 1},
      {{"--url", "--url"}, OptionValue::given, "--url", 1},
      {{"--url", ""}, OptionValue::given, "", 1},
      {{"--url=u"}, OptionValue::given, "u", 0},
      {{"--url=a=b", "x"}, OptionValue::given, "a=b", 0},
      {{"--url"}, OptionValue::missing, "", 0},
      {{"--url="}, OptionValue::missing, "", 0},
      {{"--urls=u"}, OptionValue::no_match, "", 0},
      {{"--ur=u"}, OptionValue::no_match, "", 0},
      {{"-url=u"}, OptionValue::no_match, "", 0},
      {{"url=u"}, OptionValue::no_match, "", 0},
      {{"--=u"}, OptionValue::no_match, "", 0},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    std::string value;
    EXPECT_EQ(c.outcome, take_option_value(c.args, i, "--url", value)) << c.args[0];
    EXPECT_EQ(c.value, value) << c.args[0];
    EXPECT_EQ(c.last, i) << c.args[0];
  }
}

}  // namespace
