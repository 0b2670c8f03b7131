#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/index_entry.h"
#include "base/minisign.h"
#include "catalog/index_download.h"
#include "net/http.h"

// The run's context that every command receives: where the state lives, how transfers go, the
// choices the catalog and the window read, and the index of the run.
struct Session {
  // Gives `http` a connection share of its own when it carries none.
  Session(std::filesystem::path state_dir, std::string index_url, HttpOptions http);

  // Fetches the index from `index_url` and applies it.
  void refresh_index();
  // One attempt at the index with this session's URL, transfer settings and keys; reads the
  // session only, so it may run on a worker thread.
  IndexFetch download_index() const;
  // Takes a fetched index as the run's, keeps it as the cache and gives the "legacy" image its
  // published id; after a failure, or an index signed before the cached one, falls back to the
  // cache and records why; an authentic index past its expiry is taken as an expired cache is,
  // and not kept. Writes the state directory, so it runs on the thread that owns it.
  void apply_index(IndexFetch fetched);
  // Replaces the index with the cached copy, or with nothing; with trusted keys, only a copy
  // whose cached signature still verifies.
  void load_cached_index();

  std::filesystem::path state_dir;
  std::string index_url;  // empty: the refresh reports "no index URL configured"
  HttpOptions http;
  // Keys the index in use must be signed by; none: indexes are taken unsigned.
  std::vector<MinisignKey> trust_keys;
  std::string default_id;    // image to preselect when none was chosen before
  std::string fallback_url;  // image to offer when the index cannot be fetched and none is kept
  std::string app_version;   // the emulator's version: the window title, the fallback row
  ImageIndex index;
  bool index_online = false;
  std::string index_expired_on;  // `index` is a signed index past its "expires"
  std::string index_error;
  bool index_distrusted = false;  // `index_error` is a trust decision, not a failed transfer
};
