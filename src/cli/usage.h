#pragma once

#include <cstdio>

#include "base/exit_code.h"

extern const char* const launcher_version;
extern const char* const default_index_url;

void print_usage(FILE* stream);
