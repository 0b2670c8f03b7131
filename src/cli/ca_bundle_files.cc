#include "cli/ca_bundle_files.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace {

// What the file at `path` is when it is there but not a regular file; else empty. Only looked
// at, never opened.
std::string odd_kind(const char* path) {
  struct stat st;
  if (path == nullptr || path[0] == '\0' || ::stat(path, &st) != 0 || S_ISREG(st.st_mode))
    return std::string();
  return file_kind_text(st.st_mode);
}

}  // namespace

bool check_ca_bundles(const std::string& given, std::string& error,
                      std::vector<std::string>& warnings) {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    const std::string kind = odd_kind(value);
    if (!kind.empty())
      warnings.push_back(std::string(name) + ": " + printable_text(value) + " is " + kind +
                         ", not a regular file; not used");
  }
  const std::string kind = odd_kind(given.c_str());
  if (kind.empty()) return true;
  error = "--ca-bundle: " + printable_text(given) + " is " + kind + ", not a regular file";
  return false;
}
