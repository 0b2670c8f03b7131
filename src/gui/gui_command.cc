// Placeholder until the window lands; replaced by the window command.
#include "gui/gui_command.h"

#include <cstdio>

int cmd_gui(Session&, const std::vector<std::string>&) {
  std::fprintf(stderr, "wrenhollow-emulator: unknown command gui\n");
  return 2;
}
