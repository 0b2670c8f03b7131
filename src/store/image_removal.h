#pragma once

#include <filesystem>
#include <string>

#include "store/image_dir.h"

// The answer for an image whose lock another launcher holds: "<id>: busy".
std::string busy_text(const std::string& id);

// Deletes the image directory of `id` under its lock, saved state first, so that a removal cut
// short never leaves saved state beside another image. False with `error`; `busy` (when given)
// tells a refusal because another launcher holds the lock.
bool remove_image(const std::filesystem::path& state_dir, const std::string& id, std::string& error,
                  bool* busy = nullptr);
// Deletes the saved state of `id` under the image directory's lock; as remove_image.
bool reset_image(const std::filesystem::path& state_dir, const std::string& id, std::string& error,
                 bool* busy = nullptr);
// reset_image of an image directory already named, whose lock the caller holds.
bool reset_saved_state(const ImageDir& dir, std::string& error);
