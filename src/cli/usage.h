#pragma once

#include <cstdio>

#include "catalog/command.h"
#include "cli/option_table.h"

extern const char* const launcher_version;
extern const char* const default_index_url;
// The keys that sign the index at default_index_url, colon-separated; empty in a default build.
extern const char* const default_index_keys;

// Writes the usage text: the rows of `options`, then each form of each of `commands` with its
// summary, then the exit codes.
void print_usage(FILE* stream, const Command* const* commands, int count,
                 const OptionTable& options = global_option_table());
