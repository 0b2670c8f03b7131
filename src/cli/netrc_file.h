#pragma once

#include <string>
#include <vector>

#include "net/netrc.h"

// What reading the netrc of the run gave.
struct NetrcLoad {
  std::vector<NetrcMachine> machines;
  std::string error;   // set when the file is unusable; names the file, never a password
  bool given = false;  // the file came from --netrc-file: an unusable one ends the run
};

// Reads `given` (from --netrc-file), else "$HOME/.netrc" when it exists, the way state files
// are read: a regular file (links followed), at most kNetrcFileLimit bytes, opened without
// blocking, so a FIFO, a device or a huge file is refused at once.
NetrcLoad load_netrc(const std::string& given);
