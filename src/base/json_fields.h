#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The string under `key` when `value` is an object holding a string there, else empty.
std::string json_string_field(const nlohmann::json& value, const char* key);

// The number under `key` when `value` is an object holding a non-negative integer there (no
// fraction, no exponent, within 64 bits), else 0.
uint64_t json_unsigned_field(const nlohmann::json& value, const char* key);
