#include "cli/interrupt.h"

#include <signal.h>

namespace {

volatile sig_atomic_t caught_signal = 0;
struct sigaction previous_int;
struct sigaction previous_term;

void on_signal(int signal) {
  if (caught_signal != 0) {
    // The signal stays blocked until this handler returns, then ends the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  caught_signal = signal;
}

}  // namespace

InterruptScope::InterruptScope() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int interrupt_signal() { return caught_signal; }

// 128 + the signal is no enumerator: it is how a shell reports a process that a signal ended.
ExitCode interrupted_exit_code(int signal) { return static_cast<ExitCode>(128 + signal); }
