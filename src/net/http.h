#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/http_options.h"
#include "net/transfer_progress.h"

// libcurl's process-wide initialisation, done by the first transfer so that a run without one
// never pays for it; safe from any thread, as libcurl's own is since 7.84.
void init_http();

// Fetches a small document into `body`; bounded by `timeout_seconds` and a size cap of 64 MiB,
// or `max_size` when that is not 0 and lower.
// A set `cancel` stops it with `aborted`.
HttpResult http_get(const std::string& url, std::string& body, const HttpOptions& http,
                    long timeout_seconds, uint64_t max_size = 0,
                    const std::atomic<bool>* cancel = nullptr);

// Receives a document's body in pieces as it arrives, never holding it whole.
struct BodySink {
  std::function<bool(const char* data, size_t size)> write;  // false stops the transfer
  std::function<void()> restart;  // the transfer starts over from its first byte
};

// As http_get, handing the body to `sink` piece by piece; the size cap applies the same way.
HttpResult http_get_pieces(const std::string& url, const BodySink& sink, const HttpOptions& http,
                           long timeout_seconds, uint64_t max_size = 0,
                           const std::atomic<bool>* cancel = nullptr);

// Where a download's body goes, opened and owned by the caller.
struct DownloadSink {
  uint64_t size = 0;  // bytes the destination holds before the transfer
  // Stores all of `size` bytes; false with `error` set to an errno value when it cannot.
  std::function<bool(const char* data, size_t size, int& error)> append;
};

// Streams `url` into `sink`, asking for the bytes from `offset` on when it is not 0; a partial
// answer whose Content-Range starts elsewhere is a `range_error` before any byte is stored.
// `max_size`, when not 0, is the most the destination may hold; a server that sends more fails the
// transfer. A write the sink refuses fails the transfer with `write_error`; when that happens
// only after the body has arrived, `message` is left empty for the sink's owner to name.
HttpResult http_download(const std::string& url, const DownloadSink& sink, uint64_t offset,
                         const TransferProgress& progress, const HttpOptions& http,
                         uint64_t max_size = 0);
