#pragma once

#include <cstddef>
#include <string>

#include "cli/options.h"

enum class OptionKind {
  value,       // one value; a later one replaces it
  toggle,      // a switch: no value on the command line, "true" or "false" in a file
  repeatable,  // a value each time it is given; the values add up
};

// One global option: all that the parser, the usage text and the configuration files know of
// it. Its configuration key is its long name without the dashes (config_key).
struct OptionRow {
  const char* name;        // the long form, "--retry"
  const char* short_name;  // "-q", or null
  OptionKind kind;
  const char* value_name;  // the value in the usage text, "N"; null for a switch
  const char* help;        // its lines in the usage text's "Options:", one a line
  // Checks and stores `value` ("" for a switch on the command line); false with `error` saying
  // why, and `options` then unchanged.
  bool (*set)(Options& options, const std::string& value, std::string& error);
  // Empties a repeatable option so that a source of higher precedence replaces the lower ones'
  // values whole; null when the values of every source add up, and for the other kinds.
  void (*clear)(Options& options);
};

struct OptionTable {
  const OptionRow* rows;
  size_t count;
  const OptionRow* begin() const { return rows; }
  const OptionRow* end() const { return rows + count; }
};

// The global options in the order of the usage text.
const OptionTable& global_option_table();

// The row whose long or short form is `name`; null when there is none.
const OptionRow* find_option(const OptionTable& table, const std::string& name);

// The key of `row` in a configuration file: "retry" for "--retry".
std::string config_key(const OptionRow& row);

enum class OptionOutcome {
  set,
  unknown,    // `name` is no global option; `error` is "unknown option NAME"
  bad_value,  // the option refuses `value`; `error` says why
};

// Sets the global option `name` of `table` (its long form, or its short one) from `value`, for
// the command line and the configuration files alike, through its row's setter: a switch takes
// "", "true" or "false"; a repeatable option gains one more value. Unless `set`, the options are
// unchanged and `error` holds the message the command line prints.
OptionOutcome set_option(Options& options, const std::string& name, const std::string& value,
                         std::string& error, const OptionTable& table = global_option_table());

// Empties the repeatable option `name` when its row says how (its `clear`), so that
// a source of higher precedence replaces the values of the lower ones whole; other options are
// left as they are.
void clear_option(Options& options, const std::string& name,
                  const OptionTable& table = global_option_table());
