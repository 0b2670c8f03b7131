/*
 * Table tests for small text helpers: readable sizes, trimming and first-token cuts, and the
 * replacement of control characters. The UTC timestamp has no fixed expected value, so it is
 * parsed back and compared with the clock read before and after.
 */
#include "base/text.h"

#include <time.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

TEST(FormatSize, UnitsAndBoundaries) {
  const struct {
    uint64_t n;
    // The unit is chosen before rounding, so 1048575 stays in KB and reads 1024 KB, not 1 MB. KB
    // and MB are whole numbers, GB has one decimal: 1610612736 / 1073741824 = 1.5.
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {2560, "2 KB"},  // exact halves go to the even neighbour
      {3584, "4 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, format_size(c.n)) << c.n;
}

TEST(TextCuts, TrimAndFirstToken) {
  const struct {
    const char* in;
    const char* trimmed;
    const char* token;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"abc", "abc", "abc"},
      {"  abc def\r\n", "abc def", "abc"},
      {"\n\nd1  base.qcow2\n", "d1  base.qcow2", "d1"},
      {"a\tb", "a\tb", "a"},
      {"x\ry", "x\ry", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trimmed, trim(c.in)) << '"' << c.in << '"';
    EXPECT_EQ(c.token, first_token(c.in)) << '"' << c.in << '"';
  }
}

TEST(UtcTimestamp, FormatAndCurrentTime) {
  const time_t before = time(nullptr);
  const std::string stamp = utc_timestamp();
  const time_t after = time(nullptr);
  ASSERT_EQ(20u, stamp.size()) << stamp;
  struct tm parts = {};
  const char* end = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  ASSERT_NE(nullptr, end) << stamp;
  EXPECT_EQ('\0', *end);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone and break the
  // comparison below.
  const time_t parsed = timegm(&parts);
  EXPECT_LE(before, parsed);
  EXPECT_GE(after, parsed);
}

TEST(PrintableText, EveryControlATerminalActsOnBecomesOneMark) {
  const struct {
    const char* in;
    // A control of several bytes becomes a single question mark: the three bytes e2 80 ae give
    // one. In the broken sequence e2 80, e2 stays and 80 is replaced.
    const char* out;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\tc\x1b[2J\x7f", "a?b?c?[2J?"},
      {"\xc2\x80x\xc2\x9b"
       "31m\xc2\x9f",
       "?x?31m?"},                       // C1; U+009B is a CSI
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is printable
      {"\xe2\x80\xaa\xe2\x80\xae"
       "evil\xe2\x81\xa6\xe2\x81\xa9",
       "??evil??"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // A byte of no character: 0x80 to 0x9F are C1 to an 8-bit terminal; others pass.
      {"\x9b"
       "1m \x85 \xe2\x80 cut \xc3( \xff",
       "?1m ? \xe2? cut \xc3( \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, printable_text(c.in)) << c.in;
}
