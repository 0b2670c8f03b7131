/*
 * Drives progress_report without a time argument, so the expected lines have neither rate nor time
 * left. A single ProgressDisplay runs through each table and remembers the phase and the last
 * tenth, which makes the row order part of the test. Expected text is compared whole, including
 * the carriage return and the trailing spaces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/fetch_command.h"

namespace {

struct Report {
  FetchPhase phase;
  uint64_t downloaded;
  uint64_t total;
  const char* text;
};

// No id is set, and the line mode rows expect none in the text.
void expect_reports(bool tty, const Report* reports, size_t count) {
  ProgressDisplay display;
  display.tty = tty;
  for (size_t i = 0; i < count; ++i) {
    const Report& r = reports[i];
    EXPECT_EQ(r.text, progress_report(display, r.phase, r.downloaded, r.total))
        << "report " << i << ": " << r.downloaded << " / " << r.total;
  }
}

TEST(ProgressReport, TerminalLineIsRewrittenOnEveryReport) {
  // The three trailing spaces wipe the end of a previous line that was up to three characters
  // longer. An unchanged report is still written again, as the repeated 512 of 2048 shows, and
  // 3072 of 2048 gives 150% rather than stopping at 100%.
  const Report reports[] = {
      {FetchPhase::idle, 0, 0, ""},
      {FetchPhase::checking, 5, 10, ""},
      {FetchPhase::downloading, 0, 0, "\rDownloading   0%  0 B / ?   "},
      {FetchPhase::downloading, 500, 0, "\rDownloading   0%  500 B / ?   "},
      {FetchPhase::downloading, 512, 2048, "\rDownloading  25%  512 B / 2 KB   "},
      {FetchPhase::downloading, 512, 2048, "\rDownloading  25%  512 B / 2 KB   "},
      {FetchPhase::downloading, 3072, 2048, "\rDownloading 150%  3 KB / 2 KB   "},
      {FetchPhase::verifying, 1048576, 1048576, "\rVerifying 100%  1 MB / 1 MB   "},
      {FetchPhase::verifying, 20000, 1, "\rVerifying 2000000%  20 KB / 1 B   "},
  };
  expect_reports(true, reports, sizeof reports / sizeof reports[0]);
}

TEST(ProgressReport, LineModeWritesTheFirstReportOfAPhaseAndEachNewTenth) {
  // The total may appear late: 0 of unknown prints 0%, then 0 of 100 is the same tenth and prints
  // nothing.
  const Report reports[] = {
      {FetchPhase::checking, 0, 100, ""},
      {FetchPhase::downloading, 0, 0, "Downloading 0%\n"},
      {FetchPhase::downloading, 0, 100, ""},
      {FetchPhase::downloading, 9, 100, ""},
      {FetchPhase::downloading, 10, 100, "Downloading 10%\n"},
      {FetchPhase::downloading, 19, 100, ""},
      {FetchPhase::downloading, 95, 100, "Downloading 95%\n"},
      {FetchPhase::downloading, 250, 100, "Downloading 250%\n"},
      {FetchPhase::verifying, 250, 1000, "Verifying 25%\n"},
      {FetchPhase::verifying, 299, 1000, ""},
      {FetchPhase::idle, 0, 0, ""},
      {FetchPhase::verifying, 299, 1000, ""},
      {FetchPhase::downloading, 5, 20, "Downloading 25%\n"},
      {FetchPhase::verifying, 1000, 1000, "Verifying 100%\n"},
  };
  expect_reports(false, reports, sizeof reports / sizeof reports[0]);
}

TEST(ProgressReport, OnlyTheTerminalModeAsksForAClosingNewline) {
  for (bool tty : {false, true}) {
    ProgressDisplay display;
    display.tty = tty;
    progress_report(display, FetchPhase::checking, 0, 0);
    // The checking phase writes nothing, so there is no line to close yet.
    EXPECT_FALSE(display.printed);
    progress_report(display, FetchPhase::downloading, 1, 2);
    EXPECT_EQ(tty, display.printed);
  }
}

}  // namespace
