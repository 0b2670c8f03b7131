#include <string>
#include <vector>

#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "console/console.h"
#include "store/image_dir.h"
#include "store/image_removal.h"
#include "store/state_paths.h"

int cmd_remove(Session& session, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    print_message("remove: expected one image id");
    return static_cast<int>(ExitCode::usage);
  }
  const std::string& id = args[0];
  std::string error;
  if (!remove_image(session.state_dir, id, error)) {
    print_message(error);
    return static_cast<int>(ExitCode::image_unavailable);
  }
  print_message("removed " + id);
  return static_cast<int>(ExitCode::ok);
}

int cmd_reset(Session& session, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    print_message("reset: expected one image id");
    return static_cast<int>(ExitCode::usage);
  }
  const std::string& id = args[0];
  // Saved state only means something for an installed image; tell the user when there is none.
  if (!ImageDir(session.state_dir, id).inspect().installed) {
    print_message("no such image: " + id);
    return static_cast<int>(ExitCode::image_unavailable);
  }
  std::string error;
  if (!reset_image(session.state_dir, id, error)) {
    print_message(error);
    return static_cast<int>(ExitCode::error);
  }
  print_message("saved state of " + id + " was reset");
  return static_cast<int>(ExitCode::ok);
}
