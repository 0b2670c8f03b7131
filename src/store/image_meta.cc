#include "store/image_meta.h"

#include <nlohmann/json.hpp>

#include "store/file_util.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

bool write_image_meta(const fs::path& state_dir, const ImageMeta& meta) {
  json doc = json::object();
  doc["id"] = meta.id;
  doc["channel"] = meta.channel;
  doc["label"] = meta.label;
  doc["version"] = meta.version;
  doc["url"] = meta.url;
  doc["size"] = meta.size;
  doc["downloaded_at"] = meta.downloaded_at.empty() ? utc_timestamp() : meta.downloaded_at;
  // Bytes that are not UTF-8 (a url typed by the user) become U+FFFD instead of failing.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return write_file_atomic(meta_path(state_dir, meta.id), text);
}

static std::string string_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

bool read_image_meta(const fs::path& state_dir, const std::string& id, ImageMeta& meta) {
  std::string text;
  if (!read_file(meta_path(state_dir, id), text)) return false;
  const json doc = json::parse(text, nullptr, false, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  meta.id = id;
  meta.channel = string_member(doc, "channel");
  meta.label = string_member(doc, "label");
  meta.version = string_member(doc, "version");
  meta.url = string_member(doc, "url");
  meta.downloaded_at = string_member(doc, "downloaded_at");
  auto size = doc.find("size");
  meta.size = (size != doc.end() && size->is_number_unsigned()) ? size->get<uint64_t>() : 0;
  return true;
}
