/*
 * Checks what the console functions write: messages and notices as prefixed lines on standard
 * error, and the chosen image as name=value lines on standard output. A wrapper reads these lines,
 * so a message must not break into several, and a choice that could not be written must be
 * reported as a failure.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string kPrefix = "wrenhollow-emulator: ";

TEST(Console, EveryMessageIsOneLineUnderTheOnePrefix) {
  EXPECT_EQ(kPrefix + "cannot fetch the image index\n",
            message_line("cannot fetch the image index"));
  // A server's text must not start a line of its own that a wrapper would read as ours.
  for (const std::string message : {"two\nlines", "carriage\rreturn", "", "tab\there"}) {
    SCOPED_TRACE(message);
    const std::string line = message_line(message);
    EXPECT_EQ(kPrefix, line.substr(0, kPrefix.size()));
    // One newline in all, and the last check puts it at the end, so those inside the message must
    // be gone.
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
    EXPECT_EQ(std::string::npos, line.find('\r'));
    EXPECT_EQ('\n', line.back());
  }
}

TEST(Console, QuietLeavesOutNoticesButNeverMessages) {
  for (const bool quiet : {false, true}) {
    set_quiet(quiet);
    testing::internal::CaptureStderr();
    print_notice("resuming at 4 MB");
    print_message("checksum mismatch");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string notice = quiet ? "" : kPrefix + "resuming at 4 MB\n";
    EXPECT_EQ(notice + kPrefix + "checksum mismatch\n", err) << quiet;
  }
  // The switch is global, and the last round would otherwise leave the process quiet.
  set_quiet(false);
}

TEST(Console, ALibraryLineKeepsOnePrefix) {
  testing::internal::CaptureStderr();
  pass_on_foreign_line("no display");
  // A line that already carries the prefix goes through unchanged, or it would show the prefix
  // twice.
  pass_on_foreign_line(kPrefix + "already ours");
  EXPECT_EQ(kPrefix + "no display\n" + kPrefix + "already ours\n",
            testing::internal::GetCapturedStderr());
}

TEST(Console, TheChoiceReachesTheWrapperOrIsNoSuccess) {
  testing::internal::CaptureStdout();
  // The port is passed by pointer: null leaves out the ssh_port line altogether.
  const std::string port = "2222";
  EXPECT_TRUE(print_choice("alpha", &port));
  EXPECT_TRUE(print_choice("custom", nullptr));
  EXPECT_EQ("id=alpha\nssh_port=2222\nid=custom\n", testing::internal::GetCapturedStdout());
  // A full standard output loses the line: the wrapper would boot nothing.
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(2);
        std::_Exit(print_choice("alpha", nullptr) ? 0 : 7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
