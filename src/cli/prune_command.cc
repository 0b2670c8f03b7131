#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "console/console.h"
#include "console/standard_output.h"
#include "store/prune.h"

ExitCode cmd_prune(Session& session, const std::vector<std::string>& args) {
  bool dry_run = false;
  for (const std::string& word : args) {
    if (word != "--dry-run") {
      print_message("prune: unknown option " + word);
      return ExitCode::usage;
    }
    dry_run = true;
  }
  const PruneResult result = prune_state_dir(session.state_dir, dry_run);
  for (const std::string& id : result.busy)
    print_message("skipping " + id + ": another launcher is downloading it");
  for (const std::string& path : result.temporaries)
    print_message((dry_run ? "would delete " : "deleted ") + path +
                  ": a temporary file of a launcher that is no longer running");
  for (const PrunedImage& image : result.pruned)
    std::printf("%s %" PRIu64 "\n", image.id.c_str(), image.bytes);
  flush_standard_output();
  for (const std::string& error : result.errors) print_message(error);
  return result.errors.empty() ? ExitCode::ok : ExitCode::error;
}

const Command kPruneCommand = {
    "prune",
    "delete unfinished downloads",
    "prune [--dry-run]",
    "Usage: wrenhollow-emulator-launcher [options] prune [--dry-run]\n"
    "\n"
    "Delete unfinished downloads that no launcher is working on, temporary files\n"
    "left by launchers that are no longer running, and empty image directories.\n"
    "Installed images and saved state are kept.\n"
    "\n"
    "  --dry-run           only print what would be deleted\n"
    "\n"
    "Prints \"<id> <bytes freed>\" per image on standard output.\n",
    cmd_prune,
};
