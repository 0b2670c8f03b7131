#pragma once

#include <filesystem>
#include <string>

#include "base/index_entry.h"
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

// True when `url` names the file scheme, in any letter case, leading blanks skipped.
bool is_file_url(const std::string& url);

// A remote index must not make the launcher read local files: unless `index_url` is itself a
// file URL, entries whose image URL is a file URL are dropped.
void drop_file_image_urls(const std::string& index_url, ImageIndex& index);
