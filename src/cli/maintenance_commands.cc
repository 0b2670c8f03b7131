/*
 * Deletes an image, or only its saved state, from the session's state directory, and answers a
 * migration request with plain success. The remove and reset handlers check the argument count
 * first, leave the disk work to the store functions and turn the result into a message and an exit
 * code. The Command records tie the handlers to the names and help texts they are offered under.
 */
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "console/console.h"
#include "store/image_dir.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

// Unlike cmd_reset, this makes no check of its own that the image is there: remove_image decides,
// and a refusal of whatever kind ends with image_unavailable, with the reason told only by the
// text in `error`.
ExitCode cmd_remove(Session& session, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    print_message("remove: expected one image id");
    return ExitCode::usage;
  }
  const std::string& id = args[0];
  std::string error;
  if (!remove_image(session.state_dir, id, error)) {
    print_message(error);
    return ExitCode::image_unavailable;
  }
  print_message("removed " + id);
  return ExitCode::ok;
}

ExitCode cmd_reset(Session& session, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    print_message("reset: expected one image id");
    return ExitCode::usage;
  }
  const std::string& id = args[0];
  // Saved state only means something for an installed image; tell the user when there is none.
  if (!ImageDir(session.state_dir, id).inspect().installed) {
    print_message("no such image: " + id);
    return ExitCode::image_unavailable;
  }
  std::string error;
  bool busy = false;
  if (!reset_image(session.state_dir, id, error, &busy)) {
    print_message(error);
    // A busy image ends the run with the same code as one that is not installed; other failures of
    // the reset give the general error. `busy` starts out false, so a failure that leaves it alone
    // falls in the second group.
    return busy ? ExitCode::image_unavailable : ExitCode::error;
  }
  print_message("saved state of " + id + " was reset");
  return ExitCode::ok;
}

// The conversion itself ran before the dispatch: the entry point brings every state directory to
// the current layout before any command, and reports a failure there. Its arguments are ignored.
ExitCode cmd_migrate(Session&, const std::vector<std::string>&) { return ExitCode::ok; }

const Command kRemoveCommand = {
    "remove",
    "delete an image and its saved state",
    "remove ID",
    "Usage: wrenhollow-emulator-launcher [options] remove ID\n"
    "\n"
    "Delete an image with its saved state and any unfinished download.\n"
    "\n"
    "  ID                  image to delete\n"
    "\n"
    "Prints nothing on standard output. Exit codes: 0 removed, 2 usage,\n"
    "3 no such image, or \"<id>: busy\" while another launcher downloads it.\n",
    cmd_remove,
};

const Command kResetCommand = {
    "reset",
    "delete an image's saved state",
    "reset ID",
    "Usage: wrenhollow-emulator-launcher [options] reset ID\n"
    "\n"
    "Delete an image's saved state, so that it boots as downloaded.\n"
    "\n"
    "  ID                  installed image to reset\n"
    "\n"
    "Prints nothing on standard output. Exit codes: 0 reset, 1 error, 2 usage,\n"
    "3 not installed, or \"<id>: busy\" while another launcher downloads it.\n",
    cmd_reset,
};

const Command kMigrateCommand = {
    "migrate",
    "convert an old state directory",
    "migrate",
    "Usage: wrenhollow-emulator-launcher [options] migrate\n"
    "\n"
    "Convert a state directory of the old single-image layout.\n"
    "\n"
    "Prints nothing on standard output.\n",
    cmd_migrate,
};
