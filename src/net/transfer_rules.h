#pragma once

#include <curl/curl.h>

#include <string>

#include "net/http_options.h"

// Rules every transfer of the launcher follows, whole downloads and range requests alike.

// What every request of `url` sets: agent, redirects (5, never to a file), errors from HTTP
// statuses, the schemes `protocols` allows, `error_buffer`, and the netrc's credentials.
void apply_request_basics(CURL* curl, const std::string& url, const HttpOptions& http,
                          const char* protocols, char* error_buffer);

// Credentials from the netrc for a URL that carries none.
void apply_netrc(CURL* curl, const std::string& url, const HttpOptions& http);

// The low-speed limit of the stall rule; a rate limit below it must not make every limited
// transfer a stall.
long stall_limit(const HttpOptions& http);

// The server's certificate was refused, or the bundle could not be read.
bool is_certificate_failure(CURLcode code);

// The kind of a failed transfer, which decides whether it is tried again; `connect_status` is
// a proxy's answer to CONNECT.
TransferFailure failure_of(CURLcode code, long status, long connect_status, const char* error);
