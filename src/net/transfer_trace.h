#pragma once

#include <curl/curl.h>

#include "net/http_options.h"

// The verbose trace of a transfer, the same for whole downloads and range requests: each request
// line (with its Range and credential headers, credentials masked), each response status line,
// and a note when a kept connection turned out closed and the request went again on a new one.
struct TraceContext {
  const HttpOptions* http = nullptr;
  bool awaiting_answer = false;  // a request line went out and no status line came back since
};

// Sends `curl`'s trace to `http.trace` through `context`, which must outlive the transfer; keeps
// libcurl's own output off standard error when there is no trace.
void apply_trace(CURL* curl, const HttpOptions& http, TraceContext& context);

// Notes in the trace that the request goes over a new connection, the kept one having been
// closed, or having failed, before an answer: "sending again" when `request_went_out`, otherwise
// that the kept connection was closed before the request could go out on it.
void trace_resent(const HttpOptions& http, bool request_went_out);
