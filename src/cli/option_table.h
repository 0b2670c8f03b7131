#pragma once

#include <cstddef>
#include <string>

struct Options;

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
