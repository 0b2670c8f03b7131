/*
 * Creates a uniquely named temporary directory on construction and removes its whole tree on
 * destruction, ignoring errors.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

ScopedTempDir::ScopedTempDir() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "wrenhollow-test-XXXXXX").string();
  // An empty path_ marks failure, and the destructor then does nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before deleting.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the symlink test keeps targets outside the tree unchanged.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}
