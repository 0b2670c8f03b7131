#include "catalog/index_parser.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "base/json_fields.h"
#include "store/state_paths.h"

using nlohmann::json;

bool parse_index(const std::string& text, ImageIndex& index, std::string& error) {
  const json doc = json::parse(text, nullptr, false, false);
  if (!doc.is_object()) {
    error = "index is not valid JSON";
    return false;
  }
  const auto images = doc.find("images");
  if (images == doc.end() || !images->is_array()) {
    error = "index has no image list";
    return false;
  }

  ImageIndex parsed;
  // A set keeps the first-wins duplicate test linear for large indexes.
  std::unordered_set<std::string> accepted;
  for (const json& element : *images) {
    if (!element.is_object()) continue;
    IndexEntry entry;
    entry.id = json_string_field(element, "id");
    entry.url = json_string_field(element, "url");
    if (!is_valid_image_id(entry.id) || is_reserved_image_id(entry.id) || entry.url.empty()) {
      continue;
    }
    if (!accepted.insert(entry.id).second) continue;
    entry.channel = json_string_field(element, "channel");
    entry.label = json_string_field(element, "label");
    entry.version = json_string_field(element, "version");
    entry.sha256 = json_string_field(element, "sha256");
    entry.last_modified = json_string_field(element, "last_modified");
    if (entry.label.empty()) entry.label = entry.id;
    entry.size = json_unsigned_field(element, "size");
    parsed.images.push_back(std::move(entry));
  }

  std::string latest = json_string_field(doc, "latest_release");
  if (accepted.count(latest) != 0) parsed.latest_release = std::move(latest);
  index = std::move(parsed);
  return true;
}
