/*
 * Feeds progress_report sequences of phase, byte counts and time, and compares the text it returns
 * for a terminal and for plain line output. The ProgressDisplay carries state from one report to
 * the next (the phase, the last tenth written, the samples behind the rate), so the rows of a
 * table depend on their order. Expected rows hold only the visible text; the helpers add the
 * carriage return and padding, or the prefix with the id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cli/progress_display.h"

namespace {

struct Report {
  FetchPhase phase;
  uint64_t downloaded;
  uint64_t total;
  double seconds;
  const char* text;  // a terminal line without its carriage return and padding
};

// A terminal report: the line padded to 79 columns after a carriage return.
std::string terminal(const std::string& line) {
  // The subtraction is unsigned, so a line may have at most 79 characters. An empty line stays
  // empty: no output is expected, not a blank row.
  return line.empty() ? line : "\r" + line + std::string(79 - line.size(), ' ');
}

// One display serves all rows, so adding or moving a row can change what later rows should expect.
void expect_reports(bool tty, const Report* reports, size_t count) {
  ProgressDisplay display;
  display.tty = tty;
  display.id = "alpha";
  for (size_t i = 0; i < count; ++i) {
    const Report& r = reports[i];
    const std::string line = r.text;
    const std::string want = tty            ? terminal(line)
                             : line.empty() ? line
                                            : "wrenhollow-emulator: alpha: " + line;
    EXPECT_EQ(want, progress_report(display, r.phase, r.downloaded, r.total, r.seconds))
        << "report " << i << ": " << r.downloaded << " / " << r.total;
  }
}

TEST(ProgressReport, TerminalLineIsRewrittenOnEveryReport) {
  // The last row goes back from 1048576 to 20000 bytes within a phase, and no rate is shown for
  // it. Its percentage is not capped: 20000 of 1 byte gives 2000000%.
  const Report reports[] = {
      {FetchPhase::idle, 0, 0, 0, ""},
      {FetchPhase::checking, 5, 10, 0, ""},
      {FetchPhase::downloading, 0, 0, 0, "Downloading   0%  0 B / ?"},
      {FetchPhase::downloading, 0, 0, 0.2, "Downloading   0%  0 B / ?"},
      {FetchPhase::verifying, 1048576, 1048576, 1, "Verifying 100%  1 MB / 1 MB"},
      {FetchPhase::verifying, 20000, 1, 1.1, "Verifying 2000000%  20 KB / 1 B"},
  };
  expect_reports(true, reports, sizeof reports / sizeof reports[0]);
}

TEST(ProgressReport, TerminalLineShowsTheRateOfTheLastSecondsAndTheTimeLeft) {
  const uint64_t mb = 1 << 20;
  // In the slowdown row, at 17 s, the oldest sample still used is the one at 12 s: 1 MB in 5 s is
  // 205 KB/s, and the 79 MB left take 395 s, or 6m35s. In the last row 1 B/s would need about 2^50
  // seconds, and no time left is shown.
  const Report reports[] = {
      {FetchPhase::downloading, 0, 100 * mb, 10, "Downloading   0%  0 B / 100 MB"},
      {FetchPhase::downloading, 10 * mb, 100 * mb, 11,
       "Downloading  10%  10 MB / 100 MB   10 MB/s   9s left"},
      // Unknown total: a rate, no time left.
      {FetchPhase::downloading, 20 * mb, 0, 12, "Downloading   0%  20 MB / ?   10 MB/s"},
      // Samples older than the window drop out: the rate follows the slowdown.
      {FetchPhase::downloading, 21 * mb, 100 * mb, 17,
       "Downloading  21%  21 MB / 100 MB   205 KB/s   6m35s left"},
      // A new phase starts its own rate.
      {FetchPhase::verifying, 0, 100 * mb, 22.2, "Verifying   0%  0 B / 100 MB"},
      {FetchPhase::verifying, 50 * mb, 100 * mb, 23.2,
       "Verifying  50%  50 MB / 100 MB   50 MB/s   1s left"},
      {FetchPhase::downloading, 1, 1ull << 50, 24, "Downloading   0%  1 B / 1048576.0 GB"},
      {FetchPhase::downloading, 2, 1ull << 50, 25, "Downloading   0%  2 B / 1048576.0 GB   1 B/s"},
  };
  expect_reports(true, reports, sizeof reports / sizeof reports[0]);
}

TEST(ProgressReport, TerminalLineFitsEightyColumns) {
  ProgressDisplay display;
  display.tty = true;
  const uint64_t huge = UINT64_MAX / 2;
  progress_report(display, FetchPhase::downloading, 0, huge, 0);
  const std::string line = progress_report(display, FetchPhase::downloading, huge / 3, huge, 1);
  // The carriage return plus 79 columns, even with the largest figures.
  EXPECT_EQ(80u, line.size());
}

TEST(ProgressReport, LineModeWritesTheFirstReportOfAPhaseAndEachNewTenth) {
  // A tenth is the percentage divided by ten, so 19% stays silent after 10%, while 95% is written
  // at once without the tenths between. The idle row does not end the verifying phase: 299 of 1000
  // after it is still in tenth 2 and prints nothing. Going back to downloading does start a new
  // phase, which prints its first report.
  const Report reports[] = {
      {FetchPhase::checking, 0, 100, 0, ""},
      {FetchPhase::downloading, 0, 0, 0, "Downloading 0%\n"},
      {FetchPhase::downloading, 0, 100, 0, ""},
      {FetchPhase::downloading, 9, 100, 0, ""},
      {FetchPhase::downloading, 10, 100, 0, "Downloading 10%\n"},
      {FetchPhase::downloading, 19, 100, 0, ""},
      {FetchPhase::downloading, 95, 100, 0, "Downloading 95%\n"},
      {FetchPhase::downloading, 250, 100, 0, "Downloading 250%\n"},
      {FetchPhase::verifying, 250, 1000, 0, "Verifying 25%\n"},
      {FetchPhase::verifying, 299, 1000, 0, ""},
      {FetchPhase::idle, 0, 0, 0, ""},
      {FetchPhase::verifying, 299, 1000, 0, ""},
      {FetchPhase::downloading, 5, 20, 0, "Downloading 25%\n"},
      {FetchPhase::verifying, 1000, 1000, 0, "Verifying 100%\n"},
  };
  expect_reports(false, reports, sizeof reports / sizeof reports[0]);
}

// Each case: the columns, and the line as it then shows; the time left goes before the rate,
// and the head is cut only when it alone is too wide.
TEST(ProgressReport, TerminalLineFitsTheWidth) {
  const uint64_t mb = 1 << 20;
  const struct {
    int columns;
    const char* line;
  } cases[] = {
      {200, "Downloading  50%  50 MB / 100 MB   10 MB/s   5s left"},
      {80, "Downloading  50%  50 MB / 100 MB   10 MB/s   5s left"},
      {53, "Downloading  50%  50 MB / 100 MB   10 MB/s   5s left"},
      {52, "Downloading  50%  50 MB / 100 MB   10 MB/s"},
      {43, "Downloading  50%  50 MB / 100 MB   10 MB/s"},
      {42, "Downloading  50%  50 MB / 100 MB"},
      {40, "Downloading  50%  50 MB / 100 MB"},
      {20, "Downloading  50%  5"},
      {1, "Downloadi"},
  };
  for (const auto& c : cases) {
    ProgressDisplay display;
    display.tty = true;
    display.columns = c.columns;
    // The first report only supplies the starting sample: 50 MB in the next 5 s gives 10 MB/s, and
    // the other 50 MB take 5 s.
    progress_report(display, FetchPhase::downloading, 0, 100 * mb, 0);
    const std::string got = progress_report(display, FetchPhase::downloading, 50 * mb, 100 * mb, 5);
    // One column stays free, and fewer than 10 columns count as 10. The full line has 52
    // characters, so 53 columns hold it and 52 do not.
    const size_t width = static_cast<size_t>(std::max(c.columns, 10) - 1);
    std::string want = c.line;
    want.resize(width, ' ');
    EXPECT_EQ("\r" + want, got) << c.columns;
  }
}

TEST(ProgressReport, OnlyTheTerminalModeAsksForAClosingNewline) {
  for (bool tty : {false, true}) {
    ProgressDisplay display;
    display.tty = tty;
    progress_report(display, FetchPhase::checking, 0, 0, 0);
    EXPECT_FALSE(display.printed);
    progress_report(display, FetchPhase::downloading, 1, 2, 0);
    // Only a rewritten terminal line leaves the cursor on its row; line mode ends its own lines.
    EXPECT_EQ(tty, display.printed);
  }
}

}  // namespace
