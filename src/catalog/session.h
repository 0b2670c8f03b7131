#pragma once

#include <filesystem>
#include <string>

#include "catalog/index_entry.h"
#include "net/http.h"

struct Options {
  std::filesystem::path state_dir;
  std::string index_url;
  std::string default_id;
  std::string fallback_url;
  std::string app_version;
  std::string ca_bundle;
};

struct Session {
  explicit Session(Options opts);

  // Fetches the index from `options.index_url`; falls back to the cache and records why.
  void refresh_index();
  // Replaces the index with the cached copy, or with nothing.
  void load_cached_index();

  Options options;
  std::filesystem::path state_dir;
  HttpOptions http;
  ImageIndex index;
  bool index_online = false;
  std::string index_error;
};

std::filesystem::path index_cache_path(const std::filesystem::path& state_dir);
