/*
 * Defines the launcher's version, index URL and index keys from build-time macros, and prints the
 * usage text. print_usage writes the global options, hands each command to print_command_lines,
 * and ends with the exit codes. For each command, next_line moves through the usage forms and the
 * summaries in step, pairing one line of each.
 */
#include "cli/usage.h"

#include <cstring>

#include "build_config.h"

const char* const launcher_version = WRENHOLLOW_VERSION;
// The compiler joins adjacent literals, so WRENHOLLOW_INDEX_HOST has to expand to a string
// literal.
const char* const default_index_url =
    "https://" WRENHOLLOW_INDEX_HOST "/emulator/wrenhollow-qemuarm/index.json";
const char* const default_index_keys = WRENHOLLOW_INDEX_KEYS;

namespace {

// The summaries begin in this column; a longer form gets a line of its own above its summary.
constexpr int kSummaryColumn = 32;

// The line of `text` that starts at `*cursor`, without its newline; moves `*cursor` past it.
std::string next_line(const char** cursor) {
  // A last line without a newline ends at the terminator, and the cursor stays there. A further
  // call then returns an empty string instead of reading past the end.
  const char* end = std::strchr(*cursor, '\n');
  if (end == nullptr) end = *cursor + std::strlen(*cursor);
  std::string line(*cursor, end);
  *cursor = *end == '\n' ? end + 1 : end;
  return line;
}

// The usage forms alone decide how many lines are printed: a form without a matching summary line
// gets an empty one, and surplus summary lines are dropped.
void print_command_lines(FILE* stream, const Command& command) {
  const char* usage = command.usage;
  const char* summary = command.summary;
  while (*usage != '\0') {
    const std::string form = next_line(&usage);
    const std::string what = next_line(&summary);
    const int width = kSummaryColumn - 2;
    // The form is padded to 30 columns after a two-space indent. One of 28 characters still leaves
    // a gap of two before its summary; one of 29 moves the summary to the next line.
    if (static_cast<int>(form.size()) + 2 <= width) {
      std::fprintf(stream, "  %-*s%s\n", width, form.c_str(), what.c_str());
    } else {
      // The empty string padded to kSummaryColumn produces the indent of the second line.
      std::fprintf(stream, "  %s\n%*s%s\n", form.c_str(), kSummaryColumn, "", what.c_str());
    }
  }
}

}  // namespace

void print_usage(FILE* stream, const Command* const* commands, int count) {
  // This text is a format string: its two %s take the version and then the index URL, and a
  // literal percent sign would have to be doubled.
  std::fprintf(stream,
               "wrenhollow-emulator-launcher %s\n"
               "\n"
               "Usage: wrenhollow-emulator-launcher [options] <command>\n"
               "\n"
               "Options:\n"
               "  --state DIR         state directory (default $WRENHOLLOW_EMULATOR_HOME,\n"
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
               "Commands:\n",
               launcher_version, default_index_url);
  // Commands appear in the order of the array, and each of its first `count` pointers is
  // dereferenced, so none may be null.
  for (int c = 0; c < count; ++c) print_command_lines(stream, *commands[c]);
  std::fputs(
      "\n"
      "gui and fetch print \"id=<image id>\" on success. Exit codes: 0 ok, 1 error,\n"
      "2 usage, 3 image unavailable, 4 network, 5 checksum, 6 disk space,\n"
      "10 window closed, 20 no display.\n",
      stream);
}
