#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "fetch/fetch_progress.h"

// The console progress display of one download or check, between two reports.
struct ProgressDisplay {
  bool tty = false;  // standard error is a terminal: one line rewritten in place
  FetchPhase last_phase = FetchPhase::idle;
  int64_t last_decile = -1;
  bool printed = false;  // a terminal line is open and needs its closing newline
  std::string id;        // the image, for the notices
  std::string label;     // its label, for the line of a delta update
  bool said_delta = false;
  bool said_fallback = false;
  bool said_waiting = false;
  bool said_resume = false;
  struct Sample {
    double seconds;
    uint64_t bytes;
  };
  std::deque<Sample> samples;  // the last few seconds of one phase, for the rate
};

// The text one report of `phase`, `downloaded` and `total` at monotonic time `seconds` writes
// on standard error; empty when the phase is not shown or, in line mode, nothing new is to be
// said. A terminal report is one line of 79 columns after a carriage return.
std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total, double seconds);

// Runs `work` on a worker thread and draws `progress` on standard error until it returns; an
// interrupt (see interrupt.h) sets the cancel flag. False, with `error`, when no thread starts.
bool run_with_progress(FetchProgress& progress, ProgressDisplay& display,
                       const std::function<void()>& work, std::string& error);
