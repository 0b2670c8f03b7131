#include "console/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The first failure seen, so that a later check still tells why.
int first_error = 0;
bool output_was_closed = false;

}  // namespace

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one. Standard output gets a device that refuses
    // every write, so that a command that writes there learns of it.
    const char* device = fd == 1 ? "/dev/full" : "/dev/null";
    const int opened = ::open(device, fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
    if (fd == 1) output_was_closed = true;
  }
}

bool flush_standard_output() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!flushed && first_error == 0) first_error = errno != 0 ? errno : EIO;
  return flushed;
}

bool standard_output_intact(std::string& reason) {
  const bool flushed = flush_standard_output();
  if (flushed && first_error == 0) return true;
  // Refused by the device that stands in for the closed descriptor.
  if (output_was_closed) first_error = EBADF;
  reason = std::strerror(first_error != 0 ? first_error : EIO);
  return false;
}

void forget_standard_output_failure() {
  std::clearerr(stdout);
  first_error = 0;
}
