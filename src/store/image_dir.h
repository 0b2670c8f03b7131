#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/image_meta.h"

// What one image directory holds, learnt in one pass through one open directory.
struct ImageDirState {
  bool installed = false;  // "base.qcow2" is a regular file (links followed)
  uint64_t base_size = 0;  // size of "base.qcow2" when installed
  std::string checksum;    // the digest the checksum file of an installed image names, else empty
  bool has_saved_state = false;  // "disk.qcow2" or "uboot-env.img" is there
  uint64_t partial_size = 0;     // size of a regular "base.qcow2.part", else 0
  bool has_meta = false;         // "meta.json" was read into `meta` (only when asked for)
  ImageMeta meta;
  int64_t last_used = 0;  // "last-used" of an installed image in seconds (only when asked for);
                          // 0 when never recorded
  // The install is committed: the image is there with its checksum file, which lands last.
  // The one test before an image is named, booted, kept or listed as downloaded.
  bool install_complete() const;
};

// One image directory and every name in it, built once from the state directory and the id.
struct ImageDir {
  std::string id;
  std::filesystem::path state_dir;
  std::filesystem::path dir;
  std::filesystem::path image;                     // "base.qcow2"
  std::filesystem::path partial;                   // "base.qcow2.part"
  std::filesystem::path resume_record;             // "base.qcow2.part.meta"
  std::filesystem::path checksum;                  // "base.qcow2.sha256"
  std::filesystem::path meta;                      // "meta.json"
  std::filesystem::path last_used;                 // "last-used"
  std::vector<std::filesystem::path> saved_state;  // in the order of kSavedStateNames

  ImageDir() = default;
  ImageDir(const std::filesystem::path& state_dir, const std::string& id);

  // Every answer at once; reads "meta.json" and "last-used" too when `with_meta`. An invalid id or
  // a missing directory holds nothing.
  ImageDirState inspect(bool with_meta = false) const;
};

// The "images" directory opened for inspect_image_dir_at, or -1; the caller closes it.
int open_images_dir(const std::filesystem::path& state_dir);

// When "meta.json" is read: a row of a published image needs it only for a committed install,
// a row of an image only on disk whenever "base.qcow2" is there. Such a row shows no partial
// download and no row at all without "base.qcow2", so `when_installed` asks nothing more then.
enum class ImageDirMeta { never, when_complete, when_installed, always };

// ImageDir::inspect of the directory `id` below `images_fd`, which may be -1 (nothing there),
// without opening the directory itself.
ImageDirState inspect_image_dir_at(int images_fd, const std::string& id, ImageDirMeta with_meta);

// Names in the "images" directory that are acceptable image ids, sorted byte-wise ascending;
// whether each holds an installed image is left to the caller.
std::vector<std::string> list_image_dir_names(const std::filesystem::path& state_dir);
