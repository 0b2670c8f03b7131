#include "cli/usage.h"

#include <cstring>

#include "build_config.h"

const char* const launcher_version = WRENHOLLOW_VERSION;
const char* const default_index_url = WRENHOLLOW_INDEX_URL;
const char* const default_index_keys = WRENHOLLOW_INDEX_KEYS;

namespace {

// The summaries begin in this column; a longer form gets a line of its own above its summary.
constexpr int kSummaryColumn = 32;
// The same for the options' help lines.
constexpr int kOptionHelpColumn = 22;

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

// "  FORM  what", or FORM on a line of its own when it leaves no two blanks before `column`.
void print_form_line(FILE* stream, const std::string& form, const std::string& what, int column) {
  const int width = column - 2;
  if (static_cast<int>(form.size()) + 2 <= width) {
    std::fprintf(stream, "  %-*s%s\n", width, form.c_str(), what.c_str());
  } else {
    std::fprintf(stream, "  %s\n%*s%s\n", form.c_str(), column, "", what.c_str());
  }
}

void print_command_lines(FILE* stream, const Command& command) {
  const char* usage = command.usage;
  const char* summary = command.summary;
  while (*usage != '\0') {
    const std::string form = next_line(&usage);
    print_form_line(stream, form, next_line(&summary), kSummaryColumn);
  }
}

// "--retry N", "--quiet (-q)": the option as the usage text shows it.
std::string option_form(const OptionRow& row) {
  std::string form = row.name;
  if (row.value_name != nullptr) form += std::string(" ") + row.value_name;
  if (row.short_name != nullptr) form += std::string(" (") + row.short_name + ")";
  return form;
}

void print_option_lines(FILE* stream, const OptionRow& row) {
  const char* help = row.help;
  print_form_line(stream, option_form(row), next_line(&help), kOptionHelpColumn);
  while (*help != '\0')
    std::fprintf(stream, "%*s%s\n", kOptionHelpColumn, "", next_line(&help).c_str());
}

}  // namespace

void print_usage(FILE* stream, const Command* const* commands, int count,
                 const OptionTable& options) {
  std::fprintf(stream,
               "wrenhollow-emulator-launcher %s\n"
               "\n"
               "Usage: wrenhollow-emulator-launcher [options] <command>\n"
               "\n"
               "Options:\n",
               launcher_version);
  for (const OptionRow& row : options) print_option_lines(stream, row);
  std::fputs(
      "\n"
      "Their defaults are read from $XDG_CONFIG_HOME/wrenhollow-emulator/config (else\n"
      "~/.config/wrenhollow-emulator/config), then /etc/wrenhollow-emulator/config:\n"
      "lines \"name = value\", the name without its dashes; the command line and\n"
      "the variables come first.\n"
      "\n"
      "Commands:\n",
      stream);
  for (int c = 0; c < count; ++c) print_command_lines(stream, *commands[c]);
  std::fputs(
      "\n"
      "gui and fetch print \"id=<image id>\" on success. Exit codes: 0 ok, 1 error,\n"
      "2 usage, 3 image unavailable, 4 network, 5 checksum, 6 disk space,\n"
      "10 window closed, 20 no display.\n",
      stream);
}
