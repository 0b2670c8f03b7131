#pragma once

#include <string>

#include "base/index_entry.h"
#include "net/http.h"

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

// True when `url` names the file scheme, in any letter case, leading blanks skipped.
bool is_file_url(const std::string& url);

// A remote index must not make the launcher read local files: unless `index_url` is itself a
// file URL, entries whose image URL is a file URL are dropped.
void drop_file_image_urls(const std::string& index_url, ImageIndex& index);
