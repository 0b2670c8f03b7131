/*
 * Looks up the usage text of a command word by a linear search of a fixed table. The texts are
 * string literals, so the pointer handed out stays valid for the whole run and must not be freed.
 * Nothing here consults the handlers, so the table has to be kept in step with them by hand.
 */
#include "cli/command_help.h"

namespace {

// One row of the table: the command word and the complete text to print for it. Both point at
// literals, so a row owns nothing and needs no cleanup.
struct CommandHelp {
  const char* name;
  const char* text;
};

// Each text is ready to print as it stands: usage first, a blank line, what the command does, then
// its arguments if it takes any and what it prints, with a newline at the end. The names are
// distinct, so the order of the rows does not affect a lookup, and a new row is found without a
// count to update.
const CommandHelp kHelp[] = {
    {"gui",
     "Usage: wrenhollow-emulator-launcher [options] gui [--ssh-port N]\n"
     "\n"
     "Choose an image in a window, downloading it when needed.\n"
     "\n"
     "  --ssh-port N        SSH port to print (default: the one used last)\n"
     "\n"
     "Prints \"id=<image id>\" and \"ssh_port=<N>\" on standard output when an image is\n"
     "chosen. Exit codes: 0 chosen, 10 window closed, 20 no display.\n"},
    {"fetch",
     "Usage: wrenhollow-emulator-launcher [options] fetch [ID|--auto] [--update]\n"
     "       wrenhollow-emulator-launcher fetch --url URL [--sha256 HEX] [--update]\n"
     "\n"
     "Make sure an image is downloaded and verified.\n"
     "\n"
     "  ID                  image to fetch (default: the last chosen, else the latest)\n"
     "  --auto              choose the image automatically\n"
     "  --url URL           download the image at URL as the image \"custom\"\n"
     "  --sha256 HEX        SHA-256 of the --url image; no URL.sha256 document is read\n"
     "  --update            download a newer version when the index has one\n"
     "\n"
     "Prints \"id=<image id>\" on standard output on success, progress on standard\n"
     "error.\n"
     "Exit codes: 0 ok, 1 error, 2 usage, 3 image unavailable, 4 network, 5 checksum,\n"
     "6 disk space, 130 and 143 interrupted (the partial download is kept).\n"},
    {"list",
     "Usage: wrenhollow-emulator-launcher [options] list [--json] [--offline]\n"
     "\n"
     "Show the published and installed images and their status.\n"
     "\n"
     "  --json              print JSON instead of a table\n"
     "  --offline           use the cached index; no network access\n"
     "\n"
     "Prints the table or the JSON document on standard output.\n"},
    {"verify",
     "Usage: wrenhollow-emulator-launcher [options] verify [ID]\n"
     "\n"
     "Re-read installed images and compare each with its checksum file.\n"
     "\n"
     "  ID                  image to check (default: every installed image)\n"
     "\n"
     "Prints \"<id>: OK\" or \"<id>: FAILED\" per image on standard output. Exit codes:\n"
     "0 all OK, 2 usage, 3 not installed, 5 any FAILED.\n"},
    {"remove",
     "Usage: wrenhollow-emulator-launcher [options] remove ID\n"
     "\n"
     "Delete an image with its saved state and any unfinished download.\n"
     "\n"
     "  ID                  image to delete\n"
     "\n"
     "Prints nothing on standard output. Exit codes: 0 removed, 2 usage,\n"
     "3 no such image.\n"},
    {"reset",
     "Usage: wrenhollow-emulator-launcher [options] reset ID\n"
     "\n"
     "Delete an image's saved state, so that it boots as downloaded.\n"
     "\n"
     "  ID                  installed image to reset\n"
     "\n"
     "Prints nothing on standard output. Exit codes: 0 reset, 1 error, 2 usage,\n"
     "3 not installed.\n"},
    {"prune",
     "Usage: wrenhollow-emulator-launcher [options] prune [--dry-run]\n"
     "\n"
     "Delete unfinished downloads that no launcher is working on, and empty image\n"
     "directories. Installed images and saved state are kept.\n"
     "\n"
     "  --dry-run           only print what would be deleted\n"
     "\n"
     "Prints \"<id> <bytes freed>\" per image on standard output.\n"},
    {"migrate",
     "Usage: wrenhollow-emulator-launcher [options] migrate\n"
     "\n"
     "Convert a state directory of the old single-image layout.\n"
     "\n"
     "Prints nothing on standard output.\n"},
    {"help",
     "Usage: wrenhollow-emulator-launcher help [COMMAND]\n"
     "\n"
     "Show the usage of the launcher, or of one command.\n"
     "\n"
     "  COMMAND             command to describe\n"
     "\n"
     "Prints the usage on standard output.\n"},
};

}  // namespace

// The whole word must match, letter case included: "prune" finds its row, while "Prune" and "pru"
// run off the end of the table and give null. Callers have to test for that before printing.
const char* command_help(const std::string& command) {
  for (const CommandHelp& help : kHelp) {
    // With a std::string on the left this compares characters, not addresses.
    if (command == help.name) return help.text;
  }
  return nullptr;
}
