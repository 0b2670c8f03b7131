/*
 * Hashes an installed image and compares the result with the digest in its checksum file. The lock
 * is taken first and held until the return, and the checksum file is read before the hashing, so
 * an unusable one is reported without reading the image.
 */
#include "store/image_verify.h"

#include "base/files.h"
#include "base/sha256.h"
#include "store/image_lock.h"

namespace fs = std::filesystem;

namespace {

VerifyResult failed(std::string message) {
  return VerifyResult{VerifyOutcome::failed, std::move(message)};
}

}  // namespace

VerifyResult verify_installed_image(const ImageDir& dir, std::atomic<uint64_t>* counter,
                                    const std::atomic<bool>* cancel) {
  ImageDirLock lock;
  if (!try_lock_image_dir(dir.dir, lock)) return VerifyResult{VerifyOutcome::busy, ""};
  const fs::path& sums = dir.checksum;
  std::string text;
  if (!read_file(sums, text)) return failed("cannot read " + sums.string());
  const std::string expected = checksum_document_digest(text);
  if (expected.empty()) return failed(sums.string() + " holds no SHA-256 digest");

  const fs::path& image = dir.image;
  std::string digest;
  if (!sha256_file(image, digest, counter, cancel)) {
    // A false from the hashing covers a stop as well as a read error, so the flag decides between
    // them.
    if (cancel != nullptr && cancel->load()) return VerifyResult{VerifyOutcome::cancelled, ""};
    return failed("cannot read " + image.string());
  }
  if (digest != expected)
    return failed(image.string() + " does not match its checksum; \"repair " + dir.id +
                  "\" downloads its bytes again and keeps the saved state");
  return VerifyResult{VerifyOutcome::ok, ""};
}
