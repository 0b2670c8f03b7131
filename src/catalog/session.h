#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/index_entry.h"
#include "base/mirror_rule.h"
#include "net/http.h"

struct Options {
  std::filesystem::path state_dir;
  std::string index_url;
  std::string default_id;
  std::string fallback_url;
  std::string app_version;
  std::string ca_bundle;
  std::vector<MirrorRule> mirrors;
};

// One attempt at the index document: fetched and parsed, or why not. Touches neither a session
// nor the disk.
struct IndexFetch {
  bool ok = false;
  std::string body;  // the document exactly as received, kept as the cache on success
  ImageIndex index;
  std::string error;
};

// Fetches and parses the index at `index_url`; safe on a worker thread.
IndexFetch fetch_index(const std::string& index_url, const HttpOptions& http);

struct Session {
  explicit Session(Options opts);

  // Fetches the index from `options.index_url` and applies it.
  void refresh_index();
  // Takes a fetched index as the run's, keeps it as the cache and gives the "legacy" image its
  // published id; after a failure, falls back to the cache and records why. Writes the state
  // directory, so it runs on the thread that owns it.
  void apply_index(IndexFetch fetched);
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
