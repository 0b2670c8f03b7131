#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What pruning did, or would do, to one image directory.
struct PrunedImage {
  std::string id;
  uint64_t bytes = 0;  // size of the unfinished download and its resume record
};

struct PruneResult {
  std::vector<PrunedImage> pruned;  // in id order
  std::vector<std::string> errors;  // one message per deletion that failed
  std::vector<std::string> busy;    // ids another launcher is downloading, left alone
  // Temporaries "<name>.tmp<pid>" of atomic writes whose process is gone, in the state
  // directory and the image directories pruned (their bytes count for their image).
  std::vector<std::string> temporaries;
};

// Deletes the unfinished downloads (partial file and resume record) and stale temporaries of
// every image directory whose lock is free, under that lock, then the directories left empty;
// and the stale temporaries of the state directory itself. Installed images, saved state and
// everything outside "images" stay. With `dry_run` nothing is deleted; the result is the same.
PruneResult prune_state_dir(const std::filesystem::path& state_dir, bool dry_run);
