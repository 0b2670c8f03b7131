#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "store/image_dir.h"

enum class VerifyOutcome {
  ok,
  failed,     // damaged, or no usable checksum file: `message` says which
  cancelled,  // `cancel` was set while hashing
  busy,       // another launcher holds the image directory's lock (an install may be under way)
};

struct VerifyResult {
  VerifyOutcome outcome = VerifyOutcome::failed;
  std::string message;
};

// Re-reads the installed "base.qcow2" of `dir` and compares it with its checksum file. `counter`
// grows by the bytes hashed; a set `cancel` stops the hashing. Reads only, under the image
// directory's lock, so that an install under way is never judged half done.
VerifyResult verify_installed_image(const ImageDir& dir, std::atomic<uint64_t>* counter,
                                    const std::atomic<bool>* cancel);
