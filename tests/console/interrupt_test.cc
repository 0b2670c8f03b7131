#include "console/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

TEST(Interrupt, ExitCodesAreTheShellsOnes) {
  EXPECT_EQ(130, static_cast<int>(interrupted_exit_code(SIGINT)));
  EXPECT_EQ(143, static_cast<int>(interrupted_exit_code(SIGTERM)));
}

// The first signal lets the work stop and keep its bytes; a second one is the user insisting.
TEST(Interrupt, TheFirstSignalIsRecordedASecondEndsTheProcess) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          InterruptScope scope;
          ::raise(signal);
          if (interrupt_signal() != signal) ::_exit(1);
          ::raise(signal);
          ::_exit(2);
        },
        testing::KilledBySignal(signal), "");
  }
}

TEST(Interrupt, OutsideTheScopeASignalHasItsOwnEffect) {
  EXPECT_EXIT(
      {
        { InterruptScope scope; }
        ::raise(SIGTERM);
        ::_exit(2);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
