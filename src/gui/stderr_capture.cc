/*
 * Redirects standard error into a temporary file, then restores it and returns what was written as
 * lines. The two calls share their state through StderrCapture, where a negative saved_fd tells
 * the second that there is nothing to undo.
 */
#include "gui/stderr_capture.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Enough for any start-up complaint; more is not worth keeping.
const size_t kMaxCaptured = 16384;

}  // namespace

StderrCapture begin_stderr_capture() {
  StderrCapture capture;
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  if (!file) return capture;
  // The duplicate keeps the file open after fclose closes the stream's own descriptor.
  capture.file_fd = dup(fileno(file));
  std::fclose(file);
  if (capture.file_fd < 0) return capture;
  capture.saved_fd = dup(STDERR_FILENO);
  if (capture.saved_fd < 0 || dup2(capture.file_fd, STDERR_FILENO) < 0) {
    if (capture.saved_fd >= 0) close(capture.saved_fd);
    close(capture.file_fd);
    capture = StderrCapture();
  }
  return capture;
}

std::vector<std::string> end_stderr_capture(StderrCapture& capture) {
  std::vector<std::string> lines;
  if (capture.saved_fd < 0) return lines;
  std::fflush(stderr);
  dup2(capture.saved_fd, STDERR_FILENO);
  close(capture.saved_fd);
  std::string text(kMaxCaptured, '\0');
  // Reads from offset 0, because the writes left the shared file offset at their end.
  ssize_t n = pread(capture.file_fd, &text[0], text.size(), 0);
  close(capture.file_fd);
  capture = StderrCapture();
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are dropped: "a\n\nb" yields "a" and "b".
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
