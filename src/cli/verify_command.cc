#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "base/files.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/progress_display.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "console/standard_output.h"
#include "store/image_dir.h"
#include "store/image_dir_scan.h"
#include "store/image_verify.h"

namespace {

VerifyResult verify_with_progress(const Session& session, const std::string& id) {
  FetchProgress progress;
  const ImageDir dir(session.state_dir, id);
  progress.total.store(file_size_or_zero(dir.image));
  progress.phase.store(FetchPhase::verifying);
  ProgressDisplay display;
  display.tty = isatty(2) == 1;
  display.id = id;
  VerifyResult result;
  std::string error;
  auto work = [&] { result = verify_installed_image(dir, &progress.downloaded, &progress.cancel); };
  if (!run_with_progress(progress, display, work, error))
    return VerifyResult{VerifyOutcome::failed, "cannot start the check: " + error};
  return result;
}

}  // namespace

ExitCode cmd_verify(Session& session, const std::vector<std::string>& args) {
  if (args.size() > 1) {
    print_message("verify: expected at most one image id");
    return ExitCode::usage;
  }
  std::vector<std::string> ids;
  if (args.empty()) {
    ids = list_local_image_ids(session.state_dir);
  } else if (args[0].empty() || args[0][0] == '-') {
    print_message("verify: unknown option " + args[0]);
    return ExitCode::usage;
  } else if (!ImageDir(session.state_dir, args[0]).inspect().installed) {
    print_message("no such image: " + args[0]);
    return ExitCode::image_unavailable;
  } else {
    ids.push_back(args[0]);
  }

  InterruptScope interrupts;
  bool all_ok = true;
  bool any_busy = false;
  for (const std::string& id : ids) {
    const VerifyResult result = verify_with_progress(session, id);
    if (interrupt_signal() != 0) {
      print_message("interrupted");
      return interrupted_exit_code(interrupt_signal());
    }
    if (result.outcome == VerifyOutcome::busy) {
      // Judged later: another launcher is installing or checking it now.
      std::printf("%s: busy\n", id.c_str());
      flush_standard_output();
      any_busy = true;
      continue;
    }
    const bool ok = result.outcome == VerifyOutcome::ok;
    if (!ok) print_message(id + ": " + result.message);
    std::printf("%s: %s\n", id.c_str(), ok ? "OK" : "FAILED");
    flush_standard_output();
    all_ok = all_ok && ok;
  }
  if (!all_ok) return ExitCode::checksum;
  return any_busy ? ExitCode::image_unavailable : ExitCode::ok;
}

const Command kVerifyCommand = {
    "verify",
    "re-check installed images",
    "verify [ID]",
    "Usage: wrenhollow-emulator-launcher [options] verify [ID]\n"
    "\n"
    "Re-read installed images and compare each with its checksum file.\n"
    "\n"
    "  ID                  image to check (default: every installed image)\n"
    "\n"
    "Prints \"<id>: OK\", \"<id>: FAILED\" or \"<id>: busy\" (another launcher is\n"
    "installing or checking it) per image on standard output. Exit codes: 0 all OK,\n"
    "2 usage, 3 not installed or any busy, 5 any FAILED.\n",
    cmd_verify,
};
