#include "catalog/command.h"
#include "cli/commands.h"
#include "cli/entry.h"
#include "cli/help_command.h"
#include "gui/gui_module.h"

namespace {

// Every command in the order of the usage text; each row is defined beside its handler.
const Command* const kCommands[] = {
    &kGuiCommand,    &kFetchCommand,   &kListCommand,   &kInfoCommand,
    &kVerifyCommand, &kRepairCommand,  &kRemoveCommand, &kResetCommand,
    &kPruneCommand,  &kMigrateCommand, &kHelpCommand,
};

}  // namespace

int main(int argc, char** argv) {
  return run_launcher(argc, argv, kCommands, sizeof(kCommands) / sizeof(kCommands[0]));
}
