#pragma once

#include <string>

#include "base/index_entry.h"

// Replaces `index` on success; on failure leaves it untouched and sets `error`.
bool parse_index(const std::string& text, ImageIndex& index, std::string& error);
