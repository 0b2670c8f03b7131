#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/entry.h"
#include "gui/gui_command.h"

namespace {

const Command kCommands[] = {
    {"gui", cmd_gui},     {"fetch", cmd_fetch},   {"list", cmd_list},   {"remove", cmd_remove},
    {"reset", cmd_reset}, {"verify", cmd_verify}, {"prune", cmd_prune}, {"migrate", nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  return run_launcher(argc, argv, kCommands, sizeof(kCommands) / sizeof(kCommands[0]));
}
