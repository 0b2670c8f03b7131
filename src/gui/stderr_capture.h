#pragma once

#include <string>
#include <vector>

// Standard error diverted into a temporary file while libraries that write to it directly start
// (SDL's video drivers, the display client libraries they load).
struct StderrCapture {
  int saved_fd = -1;  // the original standard error; -1 when nothing is diverted
  int file_fd = -1;
};

// Diverts standard error; when that fails, nothing is diverted and nothing is lost.
StderrCapture begin_stderr_capture();

// Restores standard error and returns the non-empty lines written meanwhile.
std::vector<std::string> end_stderr_capture(StderrCapture& capture);
