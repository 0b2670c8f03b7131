/*
 * Holds the settings the launcher keeps in its state directory; empty means not set.
 */
#pragma once

#include <filesystem>
#include <string>

struct LauncherSettings {
  std::string last_id;
  std::string ssh_port;
};

LauncherSettings read_settings(const std::filesystem::path& state_dir);
bool save_settings(const std::filesystem::path& state_dir, const LauncherSettings& settings);
