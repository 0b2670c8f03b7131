#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "console/console.h"
#include "store/prune.h"

int cmd_prune(Session& session, const std::vector<std::string>& args) {
  bool dry_run = false;
  for (const std::string& word : args) {
    if (word != "--dry-run") {
      print_message("prune: unknown option " + word);
      return static_cast<int>(ExitCode::usage);
    }
    dry_run = true;
  }
  const PruneResult result = prune_state_dir(session.state_dir, dry_run);
  for (const std::string& id : result.busy)
    print_message("skipping " + id + ": another launcher is downloading it");
  for (const PrunedImage& image : result.pruned)
    std::printf("%s %" PRIu64 "\n", image.id.c_str(), image.bytes);
  std::fflush(stdout);
  for (const std::string& error : result.errors) print_message(error);
  return static_cast<int>(result.errors.empty() ? ExitCode::ok : ExitCode::error);
}
