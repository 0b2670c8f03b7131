/*
 * Compares the printed usage text with a full expected copy, then checks the rows it is built from
 * one by one. usage_text() captures what print_usage writes for the command table, which lists the
 * commands in the order they are printed. The full comparison catches a change of wording or
 * spacing, while the row checks name the row at fault.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/help_command.h"
#include "gui/gui_module.h"

namespace {

// The table as the program assembles it.
const Command* const kCommands[] = {
    &kGuiCommand,    &kFetchCommand,   &kListCommand,   &kInfoCommand,
    &kVerifyCommand, &kRepairCommand,  &kRemoveCommand, &kResetCommand,
    &kPruneCommand,  &kMigrateCommand, &kHelpCommand,
};

// A format for snprintf: the one %s takes default_index_url, and a literal percent sign in new
// text would have to be doubled. Option help starts at column 22 and command summaries at column
// 32. A heading that leaves less than two spaces before that column gets a line of its own, as
// "fetch [ID|--auto|--url URL] [--update]" does, while "fetch --url URL --sha256 HEX" ends at 30
// with its indent and just fits.
const char kUsage[] =
    "wrenhollow-emulator-launcher 0.1.0\n"
    "\n"
    "Usage: wrenhollow-emulator-launcher [options] <command>\n"
    "\n"
    "Options:\n"
    "  --state DIR         state directory (default $WRENHOLLOW_EMULATOR_HOME,\n"
    "                      else $XDG_DATA_HOME/wrenhollow-emulator,\n"
    "                      else ~/.local/share/wrenhollow-emulator)\n"
    "  --index-url URL     image index (default $WRENHOLLOW_EMULATOR_INDEX_URL,\n"
    "                      else %s)\n"
    "  --default-id ID     image to preselect when none was used before\n"
    "  --fallback-url URL  image to offer when the index cannot be fetched\n"
    "  --app-version STR   emulator version, shown in the window title\n"
    "  --ca-bundle FILE    CA certificates to use if the host has none\n"
    "  --mirror FROM=TO    download images whose URL begins with FROM from TO\n"
    "                      (repeatable; default $WRENHOLLOW_EMULATOR_MIRRORS)\n"
    "  --trust-key KEY     minisign key or key file that signs the index\n"
    "                      (repeatable; also $WRENHOLLOW_EMULATOR_TRUST_KEYS)\n"
    "  --retry N           try a failed image download again N times (default 3)\n"
    "  --retry-max-time S  retry for at most S seconds in all (default 0: no limit)\n"
    "  --limit-rate RATE   download images at most RATE bytes a second (500K, 20M)\n"
    "  --connections N     download an image over N connections (default 4 for\n"
    "                      images of 256 MiB or more, else 1)\n"
    "  --netrc-file FILE   server credentials (default ~/.netrc when it exists)\n"
    "  --quiet (-q)        no progress and no notices; errors are still shown\n"
    "  --verbose (-v)      show each HTTP request and response status\n"
    "\n"
    "Their defaults are read from $XDG_CONFIG_HOME/wrenhollow-emulator/config (else\n"
    "~/.config/wrenhollow-emulator/config), then /etc/wrenhollow-emulator/config:\n"
    "lines \"name = value\", the name without its dashes; the command line and\n"
    "the variables come first.\n"
    "\n"
    "Commands:\n"
    "  gui [--ssh-port N|off] [--verbose]\n"
    "                                choose an image in a window\n"
    "  fetch [ID|--auto|--url URL] [--update]\n"
    "                                make sure an image is downloaded\n"
    "  fetch --url URL --sha256 HEX  download an image of known SHA-256\n"
    "  list [--json] [--offline]     show images and their status\n"
    "  info ID [--json]              show everything known of one image\n"
    "  verify [ID] [--json]          re-check installed images\n"
    "  repair ID                     download a damaged image's bytes again\n"
    "  remove ID                     delete an image and its saved state\n"
    "  reset ID                      delete an image's saved state\n"
    "  prune [SELECTOR...] [--with-saved-state] [--dry-run] [--json] [ID...]\n"
    "                                delete unfinished downloads and unused images\n"
    "  migrate                       convert an old state directory\n"
    "  help [COMMAND]                show the usage of a command\n"
    "\n"
    "gui and fetch print \"id=<image id>\" on success. Exit codes: 0 ok, 1 error,\n"
    "2 usage, 3 image unavailable, 4 network, 5 checksum, 6 disk space,\n"
    "10 window closed, 20 no display.\n";

std::string usage_text(const Command* const* commands, int count) {
  ::testing::internal::CaptureStdout();
  print_usage(stdout, commands, count);
  // Empties the stdio buffer into the capture before it is read.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Usage, TheCommandLinesComeFromTheRowsByteForByte) {
  // The 256 extra bytes are room for the index URL. snprintf would cut a longer text, and the
  // comparison would then fail.
  char want[sizeof kUsage + 256];
  std::snprintf(want, sizeof want, kUsage, default_index_url);
  EXPECT_EQ(want, usage_text(kCommands, sizeof kCommands / sizeof kCommands[0]));
}

TEST(Usage, EveryRowHasAHelpTextAndOneSummaryPerForm) {
  for (const Command* command : kCommands) {
    const std::string usage = command->usage;
    const std::string summary = command->summary;
    // A row may hold several forms, one per line, each paired with a line of the summary. fetch
    // has two forms and so needs two summaries; with unequal counts a form or a summary would be
    // left without its partner.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'),
              std::count(summary.begin(), summary.end(), '\n'))
        << command->name;
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(0u, std::string(command->help).rfind("Usage: wrenhollow-emulator-launcher ", 0))
        << command->name;
    // The first word of the usage has to be the name of the row. "migrate" has no space after it,
    // so find returns npos and substr yields the whole string.
    EXPECT_EQ(command->name, usage.substr(0, usage.find(' '))) << command->name;
  }
}

TEST(Usage, EveryOptionRowHasItsLinesInTheUsage) {
  const std::string text = usage_text(kCommands, sizeof kCommands / sizeof kCommands[0]);
  for (const OptionRow& row : global_option_table()) {
    // The space after the name keeps "--retry-max-time" from passing for "--retry", and the
    // newline with two spaces before it rules out a mention inside a sentence.
    EXPECT_NE(std::string::npos, text.find(std::string("\n  ") + row.name + " ")) << row.name;
    const std::string help = row.help;
    // Only the first help line is looked for, since the later ones are printed with an indent
    // added. The newline at the end demands that the printed line stops there too.
    EXPECT_NE(std::string::npos, text.find(help.substr(0, help.find('\n')) + "\n")) << row.name;
  }
}

}  // namespace
