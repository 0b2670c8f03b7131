#pragma once

#include <cstdio>

extern const char* const launcher_version;
extern const char* const default_index_url;

enum class ExitCode : int {
  ok = 0,
  error = 1,
  usage = 2,
  image_unavailable = 3,
  network = 4,
  checksum = 5,
  disk_space = 6,
  window_closed = 10,
  no_display = 20,
};

void print_usage(FILE* stream);
