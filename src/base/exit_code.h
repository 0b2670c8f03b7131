#pragma once

// The process exit codes; the wrapper that boots the emulator reads them.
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
