#include <string>
#include <vector>

#include "gui/gui_command.h"

// The module's one exported name; `kGuiCommand`'s handler looks it up after loading the module.
extern "C" __attribute__((visibility("default"))) int wrenhollow_gui_run(
    Session* session, const std::vector<std::string>* args) {
  return static_cast<int>(cmd_gui(*session, *args));
}
