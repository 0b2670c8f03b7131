#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "net/connection_share.h"
#include "net/http_options.h"
#include "net/transfer_trace.h"

// Rules every transfer of the launcher follows, whole downloads and range requests alike.

// What every request of `url` sets: agent, redirects (5, never to a file), errors from HTTP
// statuses, the schemes `protocols` allows, `error_buffer`, the netrc's credentials, the
// connection share of `lease` and the verbose trace through `trace`. Set again after each reset
// of a kept handle, so that the fresh options agree with the share.
void apply_request_basics(CURL* curl, const std::string& url, const HttpOptions& http,
                          const ShareLease& lease, TraceContext& trace, const char* protocols,
                          char* error_buffer);

// Credentials from the netrc for a URL that carries none.
void apply_netrc(CURL* curl, const std::string& url, const HttpOptions& http);

// The low-speed limit of the stall rule; a rate limit below it must not make every limited
// transfer a stall.
long stall_limit(const HttpOptions& http);

// The HTTP transfer failed over a kept connection before any answer came: the server had
// closed it (libcurl sends again by itself only when nothing at all came back), or had left
// bytes after an earlier answer on it. Worth one more try over a new connection.
bool failed_on_kept_connection(CURL* curl, CURLcode code);

// Performs the transfer, and once more over a new connection when it failed on a kept one;
// `before_resend` resets what the first attempt may have stored.
CURLcode perform_transfer(CURL* curl, const HttpOptions& http,
                          const std::function<void()>& before_resend);

// The server's certificate was refused, or the bundle could not be read.
bool is_certificate_failure(CURLcode code);

// The CA bundle to give libcurl, or empty to keep its built-in default.
std::string find_ca_bundle(const HttpOptions& http);

// perform_transfer under the bundle find_ca_bundle chooses, and once more under the user's
// bundle when the chosen one refused the server's certificate. A host that only the user's
// bundle verified is tried under it first for the rest of the command (the share remembers it),
// so that its later transfers take the connection verified under it; the chosen bundle is
// still tried when it refuses, so the same servers are accepted as before.
CURLcode perform_with_bundles(CURL* curl, const std::string& url, const HttpOptions& http,
                              const std::function<void()>& before_retry);

// The kind of a failed transfer, which decides whether it is tried again; `connect_status` is
// a proxy's answer to CONNECT.
TransferFailure failure_of(CURLcode code, long status, long connect_status, const char* error);

// The status a request of result `code` was answered with: the server's, else, for a failed
// one, the proxy's refusal of its CONNECT (libcurl reports a tunnel refused with, say, 407 or
// 502 as an HTTP error of no response code), so that HTTPS through a proxy is told and retried
// as HTTP through it is.
long answered_status(CURLcode code, long status, long connect_status);
