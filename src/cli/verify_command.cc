#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "base/files.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "console/standard_output.h"
#include "store/image_dir.h"
#include "store/image_dir_scan.h"
#include "store/image_lock.h"
#include "store/image_verify.h"

namespace {

enum class CheckResult { ok, failed, busy, missing };

// `result` starts as failed, so a Check that nobody filled in cannot pass for a good image.
struct Check {
  std::string id;
  CheckResult result = CheckResult::failed;
  std::string reason;
};

const char* result_text(CheckResult result) {
  switch (result) {
    case CheckResult::ok:
      return "ok";
    case CheckResult::failed:
      return "failed";
    case CheckResult::busy:
      return "busy";
    case CheckResult::missing:
      return "missing";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new enumerator lacks its case.
  return "";
}

VerifyResult verify_with_progress(const ImageDir& dir) {
  FetchProgress progress;
  progress.total.store(file_size_or_zero(dir.image));
  progress.phase.store(FetchPhase::verifying);
  ProgressDisplay display;
  // Descriptor 2 is standard error, so piping standard output alone, as a --json caller may, does
  // not change the answer.
  display.tty = isatty(2) == 1;
  display.id = dir.id;
  VerifyResult result;
  std::string error;
  // The lambda captures by reference, so `result` and `progress` have to outlive its run; `result`
  // is read only after run_with_progress has returned true.
  auto work = [&] { result = verify_installed_image(dir, &progress.downloaded, &progress.cancel); };
  if (!run_with_progress(progress, display, work, error))
    return VerifyResult{VerifyOutcome::failed, "cannot start the check: " + error};
  return result;
}

// Checks one image; verify_installed_image holds its lock, so that no install replaces the
// bytes while they are read.
Check check_image(const Session& session, const std::string& id) {
  const ImageDir dir(session.state_dir, id);
  if (!dir.inspect().installed) return Check{id, CheckResult::missing, "not installed"};
  {
    // Asked first, so that a busy image shows no progress; the check asks again under its lock.
    ImageDirLock probe;
    // The braces end `probe` before the check, which takes the same lock itself. Another launcher
    // may get in between, and the busy case below covers that.
    if (!try_lock_image_dir(dir.dir, probe))
      return Check{id, CheckResult::busy, "another launcher is working on it"};
  }
  const VerifyResult result = verify_with_progress(dir);
  switch (result.outcome) {
    case VerifyOutcome::ok:
      return Check{id, CheckResult::ok, ""};
    case VerifyOutcome::busy:
      return Check{id, CheckResult::busy, "another launcher is working on it"};
    // Every outcome other than ok and busy counts as failed, including a check that could not be
    // started; the message tells them apart.
    default:
      return Check{id, CheckResult::failed, result.message};
  }
}

void print_check(const Check& check, bool json, JsonArrayPrinter& array) {
  if (json) {
    array.add(json_object({{"id", json_text(check.id)},
                           {"reason", json_text(check.reason)},
                           {"result", json_text(result_text(check.result))}}));
    return;
  }
  if (check.result == CheckResult::busy) {
    // Judged later: another launcher is installing or checking it now.
    std::printf("%s: busy\n", check.id.c_str());
    return;
  }
  // A missing image is mentioned on standard error only, so the text on standard output has no
  // line for it.
  if (check.result == CheckResult::missing) {
    print_message("skipping " + check.id + ": " + check.reason);
    return;
  }
  const bool ok = check.result == CheckResult::ok;
  // The reason goes to standard error and the verdict to standard output, which keeps the latter
  // at one line per image.
  if (!ok) print_message(check.id + ": " + check.reason);
  std::printf("%s: %s\n", check.id.c_str(), ok ? "OK" : "FAILED");
}

}  // namespace

ExitCode cmd_verify(Session& session, const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> named;
  for (const std::string& word : args) {
    if (word == "--json") {
      json = true;
    } else if (word.empty() || word[0] == '-') {
      print_message("verify: unknown option " + word);
      return ExitCode::usage;
    } else {
      named.push_back(word);
    }
  }
  if (named.size() > 1) {
    print_message("verify: expected at most one image id");
    return ExitCode::usage;
  }
  const bool one = !named.empty();
  const std::vector<std::string> ids = one ? named : list_local_image_ids(session.state_dir);
  // With --json this exit is skipped, so the caller still gets an array, with a "missing" element;
  // the last line of the function then gives the same exit code.
  if (one && !json && !ImageDir(session.state_dir, named[0]).inspect().installed) {
    print_message("no such image: " + named[0]);
    return ExitCode::image_unavailable;
  }

  // Created after the argument checks; its destructor puts the previous handlers back on every
  // return below.
  InterruptScope interrupts;
  JsonArrayPrinter array;
  bool failed = false;
  bool busy = false;
  bool missing = false;
  for (const std::string& id : ids) {
    const Check check = check_image(session, id);
    // Tested before printing, since a check cut short could otherwise be shown as FAILED for an
    // image that was not read to its end.
    if (interrupt_signal() != 0) {
      print_message("interrupted");
      return interrupted_exit_code(interrupt_signal());
    }
    print_check(check, json, array);
    // Lets a reader of a pipe see each text result as it comes. A failed flush does not stop the
    // loop, but flush_standard_output remembers it.
    flush_standard_output();
    failed = failed || check.result == CheckResult::failed;
    busy = busy || check.result == CheckResult::busy;
    missing = missing || check.result == CheckResult::missing;
  }
  if (json) array.finish();
  flush_standard_output();
  // A failed image outranks a busy one: with one of each the exit code is the checksum one.
  if (failed) return ExitCode::checksum;
  // A missing image counts only when it was named; in a run over all local images it is skipped
  // and the code can still be ok.
  return (one && missing) || busy ? ExitCode::image_unavailable : ExitCode::ok;
}

const Command kVerifyCommand = {
    "verify",
    "re-check installed images",
    "verify [ID] [--json]",
    "Usage: wrenhollow-emulator-launcher [options] verify [ID] [--json]\n"
    "\n"
    "Re-read installed images and compare each with its checksum file.\n"
    "\n"
    "  ID                  image to check (default: every installed image)\n"
    "  --json              print a JSON array of {\"id\", \"reason\", \"result\"}, the\n"
    "                      result \"ok\", \"failed\", \"busy\" or \"missing\"\n"
    "\n"
    "Prints \"<id>: OK\", \"<id>: FAILED\" or \"<id>: busy\" (another launcher is\n"
    "installing or checking it) per image on standard output. Exit codes: 0 all OK,\n"
    "2 usage, 3 not installed or any busy, 5 any FAILED.\n",
    cmd_verify,
};
