/*
 * Builds JSON text from strings: json_text quotes a value, json_object joins finished values, and
 * JsonArrayPrinter writes the objects out with separators.
 */
#include "cli/json_output.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace {

// Printable ASCII other than the two characters JSON escapes is written as it stands.
bool plain_json_text(const std::string& text) {
  // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7e).
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string json_text(const std::string& text) {
  if (plain_json_text(text)) return '"' + text + '"';
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string text = "  {\n";
  for (const auto& member : members) {
    text += "    \"";
    text += member.first;
    text += "\": ";
    text += member.second;
    text += ",\n";
  }
  // The text ends in ",\n", so size - 2 is the last comma; the newline stays.
  if (members.size() != 0) text.erase(text.size() - 2, 1);
  text += "  }";
  return text;
}

void JsonArrayPrinter::add(const std::string& object) {
  const std::string text = (empty ? "[\n" : ",\n") + object;
  std::fwrite(text.data(), 1, text.size(), stdout);
  empty = false;
}

// `empty` tells whether add has already written the opening bracket.
void JsonArrayPrinter::finish() { std::fputs(empty ? "[]\n" : "\n]\n", stdout); }
