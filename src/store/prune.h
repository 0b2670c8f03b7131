#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What pruning took, or would take, from an image directory.
enum class PruneKind {
  partial,    // an unfinished download with its resume record, or an empty directory
  image,      // the whole directory of an installed image
  temporary,  // a temporary a dead writer left behind
};

// What pruning did, or would do, to one image directory.
struct PrunedImage {
  std::string id;
  uint64_t bytes = 0;  // what the deleted files held
  PruneKind what = PruneKind::partial;
  // For a temporary taken from an image directory that stays: its path relative to the state
  // directory ("images/<id>/<name>"), so that it is not read as the image itself.
  std::string path;
};

// An installed image a selector picked that pruning keeps, and why.
struct KeptImage {
  std::string id;
  std::string reason;
};

struct PruneResult {
  std::vector<PrunedImage> pruned;  // in id order
  std::vector<std::string> errors;  // one message per deletion that failed
  std::vector<std::string> busy;    // ids another launcher is downloading, left alone
  std::vector<KeptImage> kept;      // in id order
  // Temporaries "<name>.tmp<pid>" of atomic writes whose process is gone, in the state
  // directory and the image directories pruned (their bytes count for their image).
  std::vector<std::string> temporaries;
};

// Which images pruning takes. The image selectors narrow each other: an installed image goes
// when every one asked for picks it.
struct PruneRequest {
  bool dry_run = false;
  bool partials = true;      // unfinished downloads, stale temporaries, directories left empty
  bool unpublished = false;  // installed images not in `published`...
  std::vector<std::string> published;
  std::vector<std::string> named;  // ...never "custom" nor "legacy" unless named here; when
                                   // any are named, only they are looked at
  int64_t unused_for = -1;         // seconds without a recorded use (else since the install);
                                   // -1: not asked
  int64_t now = 0;                 // the time `unused_for` counts back from
  bool with_saved_state = false;   // an image with saved state goes too
  std::string keep_id;             // never removed: the remembered last choice
  bool selects_images() const { return unpublished || unused_for >= 0; }
};

// Prunes every image directory whose lock is free, under that lock, as `request` asks, and
// with `partials` the stale temporaries of the state directory itself. Everything else outside
// "images" stays, and so does the saved state of any image that is not removed whole. With
// `dry_run` nothing is deleted; the result is the same.
PruneResult prune_images(const std::filesystem::path& state_dir, const PruneRequest& request);

// The unfinished downloads (partial file and resume record), the stale temporaries and the
// directories left empty.
PruneResult prune_state_dir(const std::filesystem::path& state_dir, bool dry_run);
