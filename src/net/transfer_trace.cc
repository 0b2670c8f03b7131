#include "net/transfer_trace.h"

#include <stdio.h>

#include "base/mirror_rule.h"
#include "base/text.h"

namespace {

// libcurl writes nothing of its own on standard error while this stream takes its output.
FILE* curl_output_sink() {
  static FILE* sink = fopen("/dev/null", "we");
  return sink;
}

// libcurl's words when a request sent over a kept connection got no answer because the server
// had closed it, and libcurl sends it again over a new connection.
constexpr const char* kResentText = "Connection died, retrying a fresh connect";

// A header line fit to be shown: credentials replaced, URLs without their user part.
std::string masked_header_line(const std::string& line) {
  if (starts_with_nocase(line, "Authorization:") ||
      starts_with_nocase(line, "Proxy-Authorization:")) {
    const size_t colon = line.find(':');
    const std::string value = trim(line.substr(colon + 1));
    const std::string scheme = value.substr(0, value.find(' '));
    return line.substr(0, colon) + ": " + scheme + " ****";
  }
  std::string shown;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (!shown.empty()) shown += ' ';
    shown += without_credentials(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return shown;
}

int trace_transfer(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* context = static_cast<TraceContext*>(user);
  const std::string block(data, size);
  if (type == CURLINFO_TEXT) {
    // libcurl also sends again when writing the request failed: then no request line was shown.
    if (starts_with_nocase(block, kResentText)) {
      trace_resent(*context->http, context->awaiting_answer);
      context->awaiting_answer = false;
    }
    return 0;
  }
  if (type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return 0;
  if (type == CURLINFO_HEADER_OUT && size > 0) context->awaiting_answer = true;
  size_t pos = 0;
  bool first = true;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (type == CURLINFO_HEADER_IN) {
      if (starts_with_nocase(line, "HTTP/")) {
        context->awaiting_answer = false;
        context->http->trace("< " + line);
      }
    } else if (first || starts_with_nocase(line, "Range:") ||
               starts_with_nocase(line, "Authorization:") ||
               starts_with_nocase(line, "Proxy-Authorization:")) {
      if (!line.empty()) context->http->trace("> " + masked_header_line(line));
    }
    first = false;
  }
  return 0;
}

}  // namespace

void apply_trace(CURL* curl, const HttpOptions& http, TraceContext& context) {
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  if (FILE* sink = curl_output_sink()) curl_easy_setopt(curl, CURLOPT_STDERR, sink);
  if (!http.trace) return;
  context.http = &http;
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, trace_transfer);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &context);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

void trace_resent(const HttpOptions& http, bool request_went_out) {
  if (!http.trace) return;
  http.trace(request_went_out
                 ? "* no answer over the kept connection; sending again on a new one"
                 : "* the kept connection was closed before the request went out; sending it on "
                   "a new one");
}
