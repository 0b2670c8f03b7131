#pragma once

#include <cstdio>

#include "catalog/command.h"

extern const char* const launcher_version;
extern const char* const default_index_url;

// Writes the usage text: the global options, then each form of each of `commands` with its
// summary, then the exit codes.
void print_usage(FILE* stream, const Command* const* commands, int count);
