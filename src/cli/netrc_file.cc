#include "cli/netrc_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace {

// The file's text, or false with `why` set; ENOENT in `err` for a file that is not there.
bool read_netrc_text(const std::string& path, std::string& text, std::string& why, int& err) {
  FileError error;
  const bool ok = read_file(path, text, kNetrcFileLimit, error);
  if (!ok) {
    err = error.code;
    why = error.reason;
  }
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
