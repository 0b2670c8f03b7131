#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "catalog/index_entry.h"

// Replaces `index` on success; on failure leaves it untouched and sets `error`.
bool parse_index(const std::string& text, ImageIndex& index, std::string& error);

// "local", "custom" and "legacy".
bool is_reserved_image_id(const std::string& id);

// The string under `key` when `value` is an object holding a string there, else empty.
std::string json_string_field(const nlohmann::json& value, const char* key);
