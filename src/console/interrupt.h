#pragma once

#include "base/exit_code.h"

// While one lives, SIGINT and SIGTERM are caught: the first one only records itself so that the
// running work can be cancelled (and is passed on to a handler a library had installed before),
// a second one ends the process at once.
struct InterruptScope {
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// The signal caught so far, 0 when none.
int interrupt_signal();

// The exit code of a process ended by `signal`, as a shell reports it: 130 for SIGINT.
ExitCode interrupted_exit_code(int signal);
