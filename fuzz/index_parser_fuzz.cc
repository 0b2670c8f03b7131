/*
 * Runs parse_index on the input and compares its verdict, message and entries with what an
 * independent nlohmann::json parse of the same text allows. The index and the message start with
 * marker values, so a change made by a failed parse, or to the message by a successful one, is
 * noticed. Input above a size limit gets only a cheap bound on the entry count.
 */
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "catalog/index_parser.h"
#include "fuzz_support.h"
#include "store/state_paths.h"

using nlohmann::json;

namespace {

// This is 262144 bytes; text of exactly that size is still compared in full.
constexpr size_t kCompareLimit = size_t{256} << 10;

// The url of the first element of `images` with this `id` and a url: the one that must win.
std::string first_url_for(const json& images, const std::string& id) {
  // An element with an empty url is passed over: if the first "a" has url "" and the second "u2",
  // the result is "u2".
  for (const auto& element : images) {
    std::string url = json_string_field(element, "url");
    if (json_string_field(element, "id") == id && !url.empty()) return url;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz_input(data, size);
  ImageIndex index;
  index.images.push_back(IndexEntry{"before", "", "before", "", "u", "", 1});
  index.latest_release = "before";
  std::string error = "untouched";
  const bool ok = parse_index(text, index, error);
  // Text refused for its size may still be well formed, so it is settled before the structure of
  // the document is consulted.
  if (!ok && error == "index is too large") {
    fuzz_check(index.images.size() == 1 && index.images[0].id == "before",
               "a refused index leaves the index as it was");
    return 0;
  }
  // A whole document of a hostile seed would cost far more than the parser under test; large
  // inputs only check the parser's own promises.
  if (text.size() > kCompareLimit) {
    // An entry must account for at least 16 bytes of text: 320000 bytes may yield at most 20000
    // entries.
    fuzz_check(!ok || index.images.size() <= text.size() / 16, "entries come from the text");
    return 0;
  }

  const json doc = json::parse(text, nullptr, false, false);
  // For a non-object the iterator is only a placeholder that belongs to no container, so the
  // is_object() test must stay the first branch below.
  const auto images = doc.is_object() ? doc.find("images") : json::const_iterator();
  if (!doc.is_object()) {
    fuzz_check(!ok && error == "index is not valid JSON", "a non-object document is not JSON");
  } else if (images == doc.end() || !images->is_array()) {
    fuzz_check(!ok && error == "index has no image list", "an object without images fails");
  } else {
    fuzz_check(ok, "an object with an image array parses");
  }
  if (!ok) {
    fuzz_check(index.images.size() == 1 && index.images[0].id == "before" &&
                   index.latest_release == "before",
               "a failed parse leaves the index as it was");
    return 0;
  }

  // From here `ok` is true, and the checks above have then established that `images` points at an
  // array.
  fuzz_check(error == "untouched", "a successful parse leaves the message alone");
  fuzz_check(index.images.size() <= images->size(), "at most one entry per element");
  // An empty latest_release needs no matching entry.
  bool latest_found = index.latest_release.empty();
  for (size_t i = 0; i < index.images.size(); ++i) {
    const IndexEntry& e = index.images[i];
    fuzz_check(is_valid_image_id(e.id), "accepted ids are valid");
    fuzz_check(!is_reserved_image_id(e.id), "accepted ids are not reserved");
    fuzz_check(!e.url.empty(), "accepted entries have a url");
    fuzz_check(!e.label.empty(), "accepted entries have a label");
    fuzz_check(e.url == first_url_for(*images, e.id), "the first element with an id wins");
    for (size_t j = 0; j < i; ++j) fuzz_check(index.images[j].id != e.id, "ids are unique");
    if (e.id == index.latest_release) latest_found = true;
  }
  fuzz_check(latest_found, "latest_release names an accepted entry");
  return 0;
}
