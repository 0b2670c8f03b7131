#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/image_meta.h"

// What one image directory holds, as the queries below would answer, looked at through one
// open directory.
struct ImageDirState {
  bool installed = false;  // image_exists
  uint64_t base_size = 0;  // size of "base.qcow2" when installed
  std::string checksum;    // installed_checksum
  bool has_saved_state = false;
  uint64_t partial_size = 0;
  bool has_meta = false;  // "meta.json" was read into `meta` (only when asked for)
  ImageMeta meta;
};

// The "images" directory opened for inspect_image_dir, or -1; the caller closes it.
int open_images_dir(const std::filesystem::path& state_dir);

// Answers every query about image `id` at once from one listing of its directory; reads
// "meta.json" too when `with_meta`. Everything counts as absent when `images_fd` is -1.
ImageDirState inspect_image_dir(int images_fd, const std::string& id, bool with_meta);

// inspect_image_dir for each of `ids`, in the same order; spread over a few threads when there
// are many, and done on the calling thread when no thread can start.
std::vector<ImageDirState> inspect_image_dirs(int images_fd,
                                              const std::vector<const std::string*>& ids,
                                              bool with_meta);

// The id is acceptable and its "base.qcow2" is a regular file (links followed).
bool image_exists(const std::filesystem::path& state_dir, const std::string& id);

// First token of the installed checksum file; empty when not installed or unreadable.
std::string installed_checksum(const std::filesystem::path& state_dir, const std::string& id);

// The install of `id` is committed: "base.qcow2" is there with its checksum file, which an
// install writes last. An image without one is still being installed or replaced.
bool install_complete(const std::filesystem::path& state_dir, const std::string& id);

// "disk.qcow2" or "uboot-env.img" exists in the image directory.
bool has_saved_state(const std::filesystem::path& state_dir, const std::string& id);

// Size of "base.qcow2.part"; 0 when absent or unreadable.
uint64_t partial_size(const std::filesystem::path& state_dir, const std::string& id);
