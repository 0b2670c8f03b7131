#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/mirror_rule.h"
#include "net/transfer_progress.h"

struct HttpOptions {
  std::string ca_bundle;
  std::string user_agent = "wrenhollow-emulator-launcher";
  // Only image downloads go to a mirror; every document still comes from the origin.
  std::vector<MirrorRule> mirrors;
};

struct HttpResult {
  bool succeeded = false;
  bool aborted = false;
  bool range_error = false;
  bool disk_full = false;  // writing the file failed with ENOSPC or EDQUOT
  int64_t http_status = 0;
  std::string message;
};

// libcurl's process-wide initialisation; once, before any thread exists.
void init_http();

// The CA bundle to give libcurl, or empty to keep its built-in default.
std::string find_ca_bundle(const HttpOptions& http);

// Fetches a small document into `body`; bounded by `timeout_seconds` and a size cap of 64 MiB,
// or `max_size` when that is not 0 and lower.
HttpResult http_get(const std::string& url, std::string& body, const HttpOptions& http,
                    long timeout_seconds, uint64_t max_size = 0);

// Receives a document's body in pieces as it arrives, never holding it whole.
struct BodySink {
  std::function<bool(const char* data, size_t size)> write;  // false stops the transfer
  std::function<void()> restart;  // the transfer starts over from its first byte
};

// As http_get, handing the body to `sink` piece by piece; the size cap applies the same way.
HttpResult http_get_pieces(const std::string& url, const BodySink& sink, const HttpOptions& http,
                           long timeout_seconds, uint64_t max_size = 0);

// Streams `url` into `dest`, appending from `offset` when it is not 0. `max_size`, when not 0,
// is the most the file may hold; a server that sends more fails the transfer.
HttpResult http_download(const std::string& url, const std::filesystem::path& dest, uint64_t offset,
                         const TransferProgress& progress, const HttpOptions& http,
                         uint64_t max_size = 0);
