#pragma once

#include <string>

#include "base/index_entry.h"
#include "base/json_fields.h"  // json_string_field, the field rule of index entries

// Replaces `index` on success; on failure leaves it untouched and sets `error`.
bool parse_index(const std::string& text, ImageIndex& index, std::string& error);

// "local", "custom" and "legacy".
bool is_reserved_image_id(const std::string& id);
