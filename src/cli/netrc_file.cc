#include "cli/netrc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace {

// A FIFO or a device must neither block the open nor be read to its endless end.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The file's text, or false with `why` set; ENOENT in `err` for a file that is not there.
bool read_netrc_text(const std::string& path, std::string& text, std::string& why, int& err) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) {
    err = errno;
    why = std::strerror(err);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ok = false;
  } else if (static_cast<unsigned long>(st.st_size) > kNetrcFileLimit) {
    why = "larger than " + format_size(kNetrcFileLimit);
    ok = false;
  }
  while (ok) {
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<size_t>(n) > kNetrcFileLimit) {
      // It grew after fstat.
      why = "larger than " + format_size(kNetrcFileLimit);
      ok = false;
    } else {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

NetrcLoad load_netrc(const std::string& given) {
  NetrcLoad load;
  load.given = !given.empty();
  std::string path = given;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return load;
    path = std::string(home) + "/.netrc";
  }
  std::string text;
  std::string why;
  int err = 0;
  if (!read_netrc_text(path, text, why, err)) {
    // A "~/.netrc" that is not there, or that this user cannot even see, is no netrc at all.
    struct stat st {};
    if (!load.given && (err == ENOENT || ::stat(path.c_str(), &st) != 0)) return load;
    load.error = "cannot read the netrc file " + path + ": " + why;
    return load;
  }
  if (!parse_netrc(text, load.machines, why)) load.error = "netrc file " + path + ": " + why;
  return load;
}
