/*
 * Gives the fuzz harnesses a check that aborts, a temporary state directory and a file writer. The
 * directory is made on the first call of fuzz_state_dir, shared by later calls and removed at
 * normal exit.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path make_state_dir() {
  // Prefer memory-backed storage: the harnesses write a file on every input.
  const char* tmp = getenv("TMPDIR");
  std::error_code ec;
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/dev/shm");
  if (!fs::is_directory(base, ec)) base = "/tmp";
  std::string name = (base / "wrenhollow-fuzz-XXXXXX").string();
  if (!mkdtemp(name.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  fs::create_directories(fs::path(name) / "images", ec);
  return name;
}

}  // namespace

void fuzz_check(bool ok, const char* expectation) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", expectation);
  // Aborting is what makes the fuzzer report the input as a crash.
  std::abort();
}

const fs::path& fuzz_state_dir() {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const fs::path* dir = [] {
    const fs::path* d = new fs::path(make_state_dir());
    // Registered only once, as part of the static's initialisation.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fuzz_state_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

void fuzz_write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  // Closed before the check, so an error in flushing the buffer shows in the stream state.
  out.close();
  fuzz_check(bool(out), "the harness can write its input file");
}
