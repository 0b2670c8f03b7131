#include "catalog/index_parser.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "store/state_paths.h"

using nlohmann::json;

namespace {

// Only a non-negative integer counts; fractions, exponents and other types mean "unknown".
uint64_t json_size_field(const json& element) {
  const auto it = element.find("size");
  if (it == element.end()) return 0;
  if (const auto* u = it->get_ptr<const json::number_unsigned_t*>()) return *u;
  if (const auto* i = it->get_ptr<const json::number_integer_t*>()) {
    return *i >= 0 ? static_cast<uint64_t>(*i) : 0;
  }
  return 0;
}

}  // namespace

bool is_reserved_image_id(const std::string& id) {
  return id == "local" || id == "custom" || id == "legacy";
}

std::string json_string_field(const json& value, const char* key) {
  if (!value.is_object()) return std::string();
  const auto it = value.find(key);
  if (it == value.end()) return std::string();
  const auto* text = it->get_ptr<const json::string_t*>();
  return text ? *text : std::string();
}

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
    entry.size = json_size_field(element);
    parsed.images.push_back(std::move(entry));
  }

  std::string latest = json_string_field(doc, "latest_release");
  if (accepted.count(latest) != 0) parsed.latest_release = std::move(latest);
  index = std::move(parsed);
  return true;
}
