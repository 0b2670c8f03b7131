#include <system_error>

#include "base/text.h"
#include "fuzz_support.h"
#include "store/image_dir.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

// A leading "." would hide the directory, a leading "-" would read as an option.
bool expected_valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64 || id[0] == '.' || id[0] == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The first line of the input is an image id, the rest the content of its checksum file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzz_input(data, size);
  // "ab\ncd" gives id "ab" and content "cd"; without a newline the whole input is the id.
  const size_t newline = input.find('\n');
  const std::string id = input.substr(0, newline);
  const std::string content = newline == std::string::npos ? "" : input.substr(newline + 1);
  const auto& state = fuzz_state_dir();

  fuzz_check(is_valid_image_id(id) == expected_valid_id(id), "the image-id rule");
  // Returning here keeps invalid names away from create_directories and remove_all below.
  if (!expected_valid_id(id)) {
    // Nothing is created for such names; they must not count as installed whatever they point at.
    const ImageDirState invalid = ImageDir(state, id).inspect(true);
    fuzz_check(!invalid.installed, "an invalid id is never installed");
    fuzz_check(invalid.checksum.empty(), "an invalid id has no checksum");
    return 0;
  }

  const ImageDir dir(state, id);
  std::error_code ec;
  fs::create_directories(dir.dir, ec);
  fuzz_write_file(dir.checksum, content);
  fuzz_write_file(dir.partial, content);

  const ImageDirState before = dir.inspect();
  fuzz_check(!before.installed && before.checksum.empty() && !before.install_complete(),
             "without base.qcow2 nothing is installed");
  // An empty file is enough: being installed does not depend on the image's size.
  fuzz_write_file(dir.image, "");
  const ImageDirState after = dir.inspect();
  fuzz_check(after.installed, "a regular base.qcow2 is installed");
  fuzz_check(after.checksum == first_token(content), "the checksum is the file's first word");
  // With empty content there is no first word, so the image is installed but its install is not
  // complete.
  fuzz_check(after.install_complete() == !first_token(content).empty(),
             "a checksum word completes the install");
  fuzz_check(after.partial_size == content.size(), "the partial size is the file size");
  fuzz_check(!after.has_saved_state, "no saved state without its files");
  // A later run may use the same id, and a leftover image would break its check for the state
  // before install.
  fs::remove_all(dir.dir, ec);
  return 0;
}
