/*
 * Checks the text and the filled fraction that progress_bar_text gives for each phase of a
 * download, and its behaviour with a small buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "gui/progress_bar.h"

// Percentages round down, so 999 of 1000 shows 99% while the fraction stays 0.999. A total of 0
// means no division: the text gives the bytes alone, or 0% when verifying, and the fraction is 0.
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

// Eight bytes hold seven characters and the terminating null, so the text ends right after "33%  1
// ".
TEST(ProgressBarText, LongTextIsCutToTheBuffer) {
  char text[8];
  progress_bar_text(FetchPhase::downloading, 1, 3, text, sizeof(text));
  EXPECT_EQ(std::string("33%  1 "), text);
}
