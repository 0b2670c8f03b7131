#include "base/json_fields.h"

using nlohmann::json;

std::string json_string_field(const json& value, const char* key) {
  if (!value.is_object()) return std::string();
  const auto it = value.find(key);
  if (it == value.end()) return std::string();
  const auto* text = it->get_ptr<const json::string_t*>();
  return text ? *text : std::string();
}

uint64_t json_unsigned_field(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end()) return 0;
  // The parser keeps every non-negative integer as unsigned; negatives and floats are other types.
  const auto* number = it->get_ptr<const json::number_unsigned_t*>();
  return number ? *number : 0;
}
