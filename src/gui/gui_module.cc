/*
 * Runs the window from a shared library that is loaded only when the `gui` command is used, so the
 * launcher starts without the display libraries. The command's handler finds the program's own
 * directory, derives the module's path from it, loads the module and calls its entry point, whose
 * result becomes the exit code.
 */
#include "gui/gui_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exit_code.h"
#include "console/console.h"
#include "gui_module_paths.h"

namespace {

using GuiEntry = int (*)(Session*, const std::vector<std::string>*);

// Resolves symbolic links as well; an empty result means failure, for instance a path that does
// not exist.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

ExitCode run_gui_module(Session& session, const std::vector<std::string>& args) {
  const std::string dir = running_program_dir();
  if (dir.empty()) {
    print_message("gui: cannot find the running program to load the window's module");
    return ExitCode::error;
  }
  const std::string path = gui_module_path(dir);
  // A program installed without its window: the display libraries come with that package only.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    // Other failures of access go on to dlopen, whose message names the cause.
    print_message("gui: the window is not installed; install the package " WRENHOLLOW_GUI_PACKAGE);
    return ExitCode::no_display;
  }
  // Never unloaded: a download the window started may still run when it returns.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds all functions during loading, so an unresolved one is reported here instead of
  // ending the program at its first call.
  if (module == nullptr) {
    print_message(std::string("gui: cannot load the window's module: ") + dlerror());
    return ExitCode::error;
  }
  // dlsym knows no types: the module's function must match `GuiEntry`, and both sides must agree
  // on the layout of `Session`, which is passed by address.
  auto entry = reinterpret_cast<GuiEntry>(dlsym(module, WRENHOLLOW_GUI_ENTRY));
  if (entry == nullptr) {
    print_message("gui: " + path + " has no " WRENHOLLOW_GUI_ENTRY);
    return ExitCode::error;
  }
  return static_cast<ExitCode>(entry(&session, &args));
}

}  // namespace

// "/usr/bin/app" gives "/usr/bin" and "/app" gives "/"; an unresolved link has no slash and gives
// an empty string.
std::string running_program_dir() {
  const std::string program = real_path("/proc/self/exe");
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : program.substr(0, slash);
}

// `exe_dir` must already be free of links, as running_program_dir returns it, to equal the
// resolved build directory. Without a build directory the installed layout applies, relative to
// the program's directory.
std::string gui_module_path(const std::string& exe_dir) {
  const std::string build_dir = real_path(WRENHOLLOW_BUILD_DIR);
  if (!build_dir.empty() && exe_dir == build_dir) {
    return build_dir + "/" WRENHOLLOW_GUI_MODULE_NAME;
  }
  return exe_dir + "/" WRENHOLLOW_GUI_MODULE_FROM_BIN "/" WRENHOLLOW_GUI_MODULE_NAME;
}

const Command kGuiCommand = {
    "gui",
    "choose an image in a window",
    "gui [--ssh-port N|off] [--verbose]",
    "Usage: wrenhollow-emulator-launcher [options] gui [--ssh-port N|off] [--verbose]\n"
    "\n"
    "Choose an image in a window, downloading it when needed.\n"
    "\n"
    "  --ssh-port N        SSH port to print (default: the one used last)\n"
    "  --ssh-port off      turn SSH off; \"ssh_port=off\" is printed\n"
    "  --verbose           show what the display libraries said when no window opens\n"
    "\n"
    "Prints \"id=<image id>\" and \"ssh_port=<N>\" on standard output when an image is\n"
    "chosen. Exit codes: 0 chosen, 10 window closed, 20 no display, 130 and 143\n"
    "interrupted (a download in progress keeps its partial file).\n",
    run_gui_module,
};
