#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "fetch/fetch_progress.h"

// The console progress display of one download or check, between two reports.
struct ProgressDisplay {
  bool tty = false;  // standard error is a terminal: one line rewritten in place
  int columns = 80;  // the terminal's width; a terminal line stays one column short of it
  FetchPhase last_phase = FetchPhase::idle;
  int64_t last_decile = -1;
  bool printed = false;  // a terminal line is open and needs its closing newline
  std::string id;        // the image, for the notices
  std::string label;     // its label, for the line of a delta update
  bool said_delta = false;
  bool said_fallback = false;
  bool said_waiting = false;
  bool said_resume = false;
  int said_retry = 0;    // the attempt of the last retry notice shown
  int said_notices = 0;  // the posted notices shown
  struct Sample {
    double seconds;
    uint64_t bytes;
  };
  std::deque<Sample> samples;  // the last few seconds of one phase, for the rate
};

// The text one report of `phase`, `downloaded` and `total` at monotonic time `seconds` writes
// on standard error; empty when the phase is not shown or, in line mode, nothing new is to be
// said. A terminal report is one line of `columns` - 1 columns after a carriage return, without
// the time left and then the rate when they do not fit; a line-mode report is a message line
// naming the image, one per tenth.
std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total, double seconds);

// The width of the terminal on `fd`: its window size, else $COLUMNS, else 80.
int terminal_columns(int fd);

// Runs `work` on a worker thread and draws `progress` on standard error until it returns; an
// interrupt (see interrupt.h) sets the cancel flag. False, with `error`, when no thread starts.
bool run_with_progress(FetchProgress& progress, ProgressDisplay& display,
                       const std::function<void()>& work, std::string& error);
