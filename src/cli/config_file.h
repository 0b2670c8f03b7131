#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "cli/options.h"

// The per-user configuration file: $XDG_CONFIG_HOME/wrenhollow-emulator/config, else
// ~/.config/wrenhollow-emulator/config; empty when neither variable names a directory.
std::filesystem::path user_config_path();

// The system-wide configuration file: $WRENHOLLOW_EMULATOR_SYSTEM_CONFIG, else
// /etc/wrenhollow-emulator/config.
std::filesystem::path system_config_path();

// Applies the "key = value" lines of `text` to `options`, each key that of a row of `table`
// (config_key: the long name without its dashes); `#` starts a comment line. An unknown key or a
// refused value adds one warning naming `origin` and the line, and the other lines still apply.
// Values of a repeatable option given here replace those `options` held before.
void apply_config_text(const std::string& text, const std::string& origin, Options& options,
                       std::vector<std::string>& warnings,
                       const OptionTable& table = global_option_table());

// Which configuration file a path is: who besides root may own it.
enum class ConfigFileKind { system, user };

// apply_config_text for the file at `path`, read as small state files are (a regular file of at
// most 1 MB, never blocking). A missing file is no warning; one that cannot be read, holds
// binary data, is writable by its group or others, or is owned by another user than root (the
// system file) or this user or root (the user file), is one warning and changes nothing.
void apply_config_file(const std::filesystem::path& path, ConfigFileKind kind, Options& options,
                       std::vector<std::string>& warnings,
                       const OptionTable& table = global_option_table());
