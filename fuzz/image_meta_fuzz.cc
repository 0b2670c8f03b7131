/*
 * Writes the fuzz input as the metadata file of one fixed image, reads it through the directory
 * inspection and compares the result with an independent parse by nlohmann::json. Input that is
 * not a JSON object must leave the caller's record unchanged, both through the directory and
 * through parse_image_meta. A record that was read is then written back and read again, which must
 * give the same fields. The state directory outlives a run, so every run first replaces the file.
 */
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "store/image_dir.h"
#include "store/image_meta.h"
#include "store/state_paths.h"

using nlohmann::json;

namespace {

const char kId[] = "fuzz-image";

// A missing member and one of another type both give the empty string: {"label": 5} is expected to
// read as an empty label.
std::string string_member(const json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative and fractional numbers count as absent: 7 gives 7, while -1 and 1.5 give 0.
uint64_t size_member(const json& doc) {
  const auto it = doc.find("size");
  return it != doc.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// "meta.json" of `id` as the inspection of its directory reads it; `meta` changes only then.
bool read_image_meta(const std::filesystem::path& state, const std::string& id, ImageMeta& meta) {
  const ImageDirState dir = ImageDir(state, id).inspect(true);
  if (dir.has_meta) meta = dir.meta;
  return dir.has_meta;
}

bool same_fields(const ImageMeta& a, const ImageMeta& b) {
  return a.id == b.id && a.channel == b.channel && a.label == b.label && a.version == b.version &&
         a.url == b.url && a.downloaded_at == b.downloaded_at && a.size == b.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& state = fuzz_state_dir();
  std::error_code ec;
  std::filesystem::create_directories(image_dir(state, kId), ec);
  const std::string text = fuzz_input(data, size);
  fuzz_write_file(meta_path(state, kId), text);

  // No field is empty or zero, so a failed read that clears or partly fills the record shows up in
  // same_fields.
  ImageMeta meta{"sentinel", "c", "l", "v", "u", "d", 7};
  const ImageMeta before = meta;
  const bool ok = read_image_meta(state, kId, meta);
  // With exceptions off, malformed text gives a discarded value, whose is_object() is false like
  // that of a valid "[]".
  const json doc = json::parse(text, nullptr, false, false);
  fuzz_check(ok == doc.is_object(), "exactly a JSON object reads");
  if (!ok) {
    fuzz_check(same_fields(meta, before), "a failed read leaves the record alone");
    ImageMeta parsed = before;
    fuzz_check(!parse_image_meta(text, kId, parsed) && same_fields(parsed, before),
               "a failed parse leaves the record alone");
    return 0;
  }
  // The id is the one asked for; an "id" member in the text has no influence.
  const ImageMeta expected{kId,
                           string_member(doc, "channel"),
                           string_member(doc, "label"),
                           string_member(doc, "version"),
                           string_member(doc, "url"),
                           string_member(doc, "downloaded_at"),
                           size_member(doc)};
  fuzz_check(same_fields(meta, expected), "fields come from members of the right type");

  // A record read from disk, written back, reads the same (an empty time stamp is refilled).
  if (!meta.downloaded_at.empty()) {
    fuzz_check(write_image_meta_file(ImageDir(state, kId).meta, meta),
               "a read record can be written");
    ImageMeta again;
    fuzz_check(read_image_meta(state, kId, again), "a written record reads");
    fuzz_check(same_fields(again, meta), "a written record reads back unchanged");
  }
  return 0;
}
