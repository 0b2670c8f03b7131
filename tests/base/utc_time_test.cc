/*
 * Converts seconds to UTC text and back, then checks that near misses of that layout are refused.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTime, WrittenAndReadBack) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1714566896, "2024-05-01T12:34:56Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, utc_time_text(c.seconds));
    // Starting at -1 exposes a success that stores nothing, which the case for 0 would otherwise
    // hide.
    int64_t seconds = -1;
    EXPECT_TRUE(parse_utc_time(c.text, seconds)) << c.text;
    EXPECT_EQ(c.seconds, seconds) << c.text;
  }
}

TEST(UtcTime, OnlyTheWrittenFormIsRead) {
  for (const char* text : {"", "2024-05-01T12:34:56", "2024-05-01 12:34:56Z",
                           "2024-05-01T12:34:56Z ", "2024-13-01T12:34:56Z", "2024-05-01T24:00:00Z",
                           "2024-05-0xT12:34:56Z", "+024-05-01T12:34:56Z"}) {
    // The output starts at 7 so that a write before the refusal, even of zero, would show.
    int64_t seconds = 7;
    EXPECT_FALSE(parse_utc_time(text, seconds)) << text;
    EXPECT_EQ(7, seconds) << text;
  }
}

}  // namespace
