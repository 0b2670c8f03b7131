/*
 * Turns image metadata into JSON text and back, and builds it from an index entry. Writing formats
 * the whole text first, then replaces the file through a temporary and a rename.
 */
#include "store/image_meta.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

std::string image_meta_text(const ImageMeta& meta) {
  json doc = json::object();
  doc["id"] = meta.id;
  doc["channel"] = meta.channel;
  doc["label"] = meta.label;
  doc["version"] = meta.version;
  doc["url"] = meta.url;
  doc["size"] = meta.size;
  if (meta.fetched_bytes != 0) doc["fetched_bytes"] = meta.fetched_bytes;
  // Metadata that was parsed and is written again keeps its recorded time.
  doc["downloaded_at"] = meta.downloaded_at.empty() ? utc_timestamp() : meta.downloaded_at;
  // Bytes that are not UTF-8 (a url typed by the user) become U+FFFD instead of failing.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

bool write_image_meta_file(const fs::path& path, const ImageMeta& meta) {
  const std::string text = image_meta_text(meta);
  return write_file_atomic(path, text);
}

bool parse_image_meta(std::string_view text, const std::string& id, ImageMeta& meta) {
  // Exceptions are switched off, so broken text yields a discarded value, caught below before
  // `meta` is touched. Passing both ends matters because a string_view need not be
  // null-terminated.
  const json doc = json::parse(text.data(), text.data() + text.size(), nullptr, false, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // The caller's id wins; the "id" stored in the text is not consulted.
  meta.id = id;
  meta.channel = json_string_field(doc, "channel");
  meta.label = json_string_field(doc, "label");
  meta.version = json_string_field(doc, "version");
  meta.url = json_string_field(doc, "url");
  meta.downloaded_at = json_string_field(doc, "downloaded_at");
  meta.size = json_unsigned_field(doc, "size");
  meta.fetched_bytes = json_unsigned_field(doc, "fetched_bytes");
  return true;
}

// `downloaded_at` stays empty and `fetched_bytes` zero, so the time is filled in when the text is
// produced, unless the caller sets it first.
ImageMeta meta_from_entry(const IndexEntry& entry) {
  ImageMeta meta;
  meta.id = entry.id;
  meta.channel = entry.channel;
  meta.label = entry.label;
  meta.version = entry.version;
  meta.url = entry.url;
  meta.size = entry.size;
  return meta;
}
