#pragma once

#include "catalog/command.h"

// The rows of the commands of this layer, each defined beside its handler.
extern const Command kFetchCommand;
extern const Command kListCommand;
extern const Command kInfoCommand;
extern const Command kVerifyCommand;
extern const Command kRemoveCommand;
extern const Command kResetCommand;
extern const Command kRepairCommand;
extern const Command kPruneCommand;
extern const Command kMigrateCommand;
