/*
 * Builds image directories in temporary space and checks what verify_installed_image says about
 * them: its outcome, its message and the bytes it counts. The image and checksum files are written
 * directly, so each case decides exactly what is present. A cancel flag that is already set and a
 * directory lock held elsewhere have outcomes of their own, apart from ok and failed, because
 * neither says whether the bytes match.
 */
#include "store/image_verify.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

TEST(VerifyInstalledImage, OutcomeFromImageAndChecksumFile) {
  const std::string bytes = test_bytes(100000, 7);
  const struct {
    const char* what;
    const char* image;     // "": no image; "good": the bytes; else this content
    const char* checksum;  // nullptr: no checksum file; "good": the right digest
    VerifyOutcome outcome;
    const char* message;  // the part after the path it names
  } cases[] = {
      {"intact", "good", "good", VerifyOutcome::ok, ""},
      {"damaged", "damaged", "good", VerifyOutcome::failed,
       " does not match its checksum; \"repair img\" downloads its bytes again and keeps the "
       "saved state"},
      {"no checksum file", "good", nullptr, VerifyOutcome::failed, ""},
      {"not a digest", "good", "NotHex  base.qcow2\n", VerifyOutcome::failed,
       " holds no SHA-256 digest"},
      {"no image", "", "good", VerifyOutcome::failed, ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const ImageDir dir(tmp.path(), "img");
    fs::create_directories(dir.dir);
    // "damaged" serves as the image content itself, seven bytes instead of 100000; an empty string
    // leads to no file at all.
    const std::string image = c.image == std::string("good") ? bytes : c.image;
    if (*c.image != '\0') write_test_file(dir.image, image);
    if (c.checksum != nullptr)
      write_test_file(dir.checksum, c.checksum == std::string("good")
                                        ? digest_of(bytes) + "  base.qcow2\n"
                                        : std::string(c.checksum));
    std::atomic<uint64_t> counter{0};
    const VerifyResult r = verify_installed_image(dir, &counter, nullptr);
    EXPECT_EQ(c.outcome, r.outcome) << c.what;
    // The last branch takes whatever failure is left and names the image, so the cases that blame
    // the checksum file must be picked out before it. The intact case enters no branch and expects
    // an empty message.
    std::string expected;
    if (c.checksum == nullptr)
      expected = "cannot read " + dir.checksum.string();
    else if (std::string(c.message) == " holds no SHA-256 digest")
      expected = dir.checksum.string() + c.message;
    else if (*c.image == '\0')
      expected = "cannot read " + dir.image.string();
    else if (c.outcome == VerifyOutcome::failed)
      expected = dir.image.string() + c.message;
    EXPECT_EQ(expected, r.message) << c.what;
    if (c.outcome == VerifyOutcome::ok) {
      EXPECT_EQ(bytes.size(), counter.load()) << c.what;
    }
    // Reads only.
    if (*c.image != '\0') {
      EXPECT_EQ(image, read_test_file(dir.image)) << c.what;
    }
  }
}

TEST(VerifyInstalledImage, CancelStopsWithoutVerdict) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  const std::string bytes = test_bytes(1 << 20, 3);
  write_test_file(dir.image, bytes);
  write_test_file(dir.checksum, digest_of(bytes) + "  base.qcow2\n");
  // Image and checksum agree, so only the flag, set before the call, keeps the result from being
  // ok.
  std::atomic<bool> cancel{true};
  const VerifyResult r = verify_installed_image(dir, nullptr, &cancel);
  EXPECT_EQ(VerifyOutcome::cancelled, r.outcome);
  EXPECT_EQ("", r.message);
}

TEST(VerifyInstalledImage, AnImageAnotherLauncherHoldsIsBusy) {
  ScopedTempDir tmp;
  const ImageDir dir(tmp.path(), "img");
  write_test_file(dir.image, "bytes that an update is replacing");
  // A flock belongs to the open file description, so this separate open of the directory conflicts
  // with the callee's own even within one process.
  const int fd = ::open(dir.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  // No checksum file: an install between its withdrawal and its new one is not judged.
  EXPECT_EQ(VerifyOutcome::busy, verify_installed_image(dir, nullptr, nullptr).outcome);
  ::close(fd);
  // Closing the descriptor released the lock. The same files now fail for want of a checksum,
  // which shows that busy came from the lock.
  EXPECT_EQ(VerifyOutcome::failed, verify_installed_image(dir, nullptr, nullptr).outcome);
}

}  // namespace
