#include "console/interrupt.h"

#include <signal.h>

namespace {

volatile sig_atomic_t caught_signal = 0;
struct sigaction ours;
struct sigaction previous_int;
struct sigaction previous_term;

// A library's own handler that was there first, such as the display library's, which turns the
// signal into its quit event; none for the default action or an ignored signal.
void (*earlier_handler(int signal))(int) {
  const struct sigaction& previous = signal == SIGINT ? previous_int : previous_term;
  if ((previous.sa_flags & SA_SIGINFO) != 0) return nullptr;
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) return nullptr;
  return previous.sa_handler;
}

void on_signal(int signal) {
  if (caught_signal != 0) {
    // The signal stays blocked until this handler returns, then ends the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  caught_signal = signal;
  if (void (*earlier)(int) = earlier_handler(signal)) {
    earlier(signal);
    // The earlier handler may have put itself back in place of this one.
    sigaction(signal, &ours, nullptr);
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  ours = {};
  ours.sa_handler = on_signal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  sigaction(SIGINT, &ours, &previous_int);
  sigaction(SIGTERM, &ours, &previous_term);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int interrupt_signal() { return caught_signal; }

// 128 + the signal is no enumerator: it is how a shell reports a process that a signal ended.
ExitCode interrupted_exit_code(int signal) { return static_cast<ExitCode>(128 + signal); }
