/*
 * Pins down what a running transfer shows: the text and fill of the progress bar, the status texts
 * with speed and time left, and the measured rate behind them. The tests walk tables of inputs and
 * expected results. In the rate test the calls share one TransferRate and build on each other, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include <vector>

#include "gui/progress_bar.h"
#include "gui/transfer_rate.h"

// Percentages are cut down, not rounded: 999 of 1000 shows 99%. A total of zero gives a fraction
// of 0 instead of a division by zero.
TEST(ProgressBarText, TextAndFractionByPhase) {
  const uint64_t mib = 1048576;
  const struct {
    FetchPhase phase;
    uint64_t downloaded;
    uint64_t total;
    const char* text;
    float fraction;
  } cases[] = {
      {FetchPhase::checking, 0, 5 * mib, "Connecting...", 0.0f},
      {FetchPhase::idle, 0, 0, "Connecting...", 0.0f},
      {FetchPhase::downloading, 2 * mib, 4 * mib, "50%  2 MB / 4 MB", 0.5f},
      {FetchPhase::downloading, 999, 1000, "99%  999 B / 1000 B", 0.999f},
      {FetchPhase::downloading, 3 * mib, 0, "3 MB", 0.0f},
      {FetchPhase::verifying, mib, 4 * mib, "Verifying 25%", 0.25f},
      {FetchPhase::verifying, mib, 0, "Verifying 0%", 0.0f},
      // Values read at slightly different moments may overshoot; the bar shows it full.
      {FetchPhase::downloading, 6 * mib, 4 * mib, "150%  6 MB / 4 MB", 1.5f},
  };
  for (const auto& c : cases) {
    char text[64];
    float fraction = progress_bar_text(c.phase, c.downloaded, c.total, text, sizeof(text));
    EXPECT_EQ(std::string(c.text), text) << c.downloaded << "/" << c.total;
    EXPECT_FLOAT_EQ(c.fraction, fraction) << c.downloaded << "/" << c.total;
  }
}

TEST(ProgressBarText, LongTextIsCutToTheBuffer) {
  char text[8];
  // The text starts "33%  1 B"; eight bytes hold its first seven characters and the terminating
  // zero.
  progress_bar_text(FetchPhase::downloading, 1, 3, text, sizeof(text));
  EXPECT_EQ(std::string("33%  1 "), text);
}

// The choices run from longest to shortest, so a caller can take the first that fits. 90 MiB left
// at 2 MiB/s is 45 s; 100 MiB at 100000 bytes/s is 1048.6 s, cut to 17 min 28 s.
TEST(ProgressBarText, RateAndTimeLeftComeFirstAndGoFirstWhenRoomIsShort) {
  const uint64_t mib = 1048576;
  const struct {
    FetchPhase phase;
    uint64_t downloaded, total;
    double rate;
    std::vector<std::string> choices;
  } cases[] = {
      {FetchPhase::downloading, 10 * mib, 100 * mib, 2.0 * mib,
       {"base  2 MB/s  45 s left", "base  2 MB/s", "base"}},
      {FetchPhase::downloading, 0, 100 * mib, 100000.0,
       {"base  98 KB/s  17 min 28 s left", "base  98 KB/s", "base"}},
      // No total, or no rate measured yet: nothing to tell of time left, or of speed.
      {FetchPhase::downloading, 10 * mib, 0, 2.0 * mib, {"base  2 MB/s", "base"}},
      {FetchPhase::downloading, 10 * mib, 100 * mib, 0.0, {"base"}},
      {FetchPhase::verifying, 10 * mib, 100 * mib, 2.0 * mib, {"base"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.choices, progress_text_choices("base", c.phase, c.downloaded, c.total, c.rate))
        << c.downloaded << " at " << c.rate;
  }
}

TEST(TransferRate, RateOverTheLastSecondsAndTimeLeft) {
  TransferRate rate;
  EXPECT_EQ(0.0, sample_rate(rate, 10.0, 0));
  EXPECT_EQ(0.0, sample_rate(rate, 10.2, 1000));  // too short a span
  // 2000 bytes since the sample at 10.0 make 2000 a second. The next call measures from this
  // sample: 10000 more bytes in 9 seconds.
  EXPECT_DOUBLE_EQ(2000.0, sample_rate(rate, 11.0, 2000));
  // Samples older than five seconds are dropped, down to the two last ones.
  EXPECT_DOUBLE_EQ(10000.0 / 9.0, sample_rate(rate, 20.0, 12000));
  EXPECT_EQ(0.0, sample_rate(rate, 21.0, 10));  // a count that went back starts afresh
  // The unit changes at 60 and 3600 seconds, and from 100 hours on the text is empty.
  const struct {
    uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0 s left"},           {59, "59 s left"},
               {60, "1 min 0 s left"},    {3599, "59 min 59 s left"},
               {3600, "1 h 0 min left"},  {100 * 3600 - 1, "99 h 59 min left"},
               {100 * 3600, ""}};
  for (const auto& c : cases) EXPECT_EQ(c.text, time_left_text(c.seconds)) << c.seconds;
}
