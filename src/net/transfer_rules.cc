/*
 * Prepares a libcurl handle, runs its transfer with a bounded number of further attempts, and
 * sorts the result into a failure kind. The attempts nest: perform_with_bundles picks a CA bundle
 * and may switch to another after a certificate failure, while under each bundle perform_transfer
 * may resend once when a kept connection failed. The caller's callback runs before each further
 * attempt, so it can run several times in one call and has to restore the same starting state each
 * time. Which origins need the user's bundle is remembered through the connection share, not here.
 */
#include "net/transfer_rules.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "net/connection_share.h"
#include "net/netrc.h"
#include "net/transfer_trace.h"

void apply_request_basics(CURL* curl, const std::string& url, const HttpOptions& http,
                          const ShareLease& lease, TraceContext& trace, const char* protocols,
                          char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, http.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl copies the string options but keeps this pointer, so the buffer must live as long as
  // the handle may write errors to it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  apply_netrc(curl, url, http);
  if (void* share = lease.handle()) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  apply_trace(curl, http, trace);
}

void apply_netrc(CURL* curl, const std::string& url, const HttpOptions& http) {
  if (http.netrc.empty()) return;
  CURLU* u = curl_url();
  if (u == nullptr) return;
  char* user = nullptr;
  char* host = nullptr;
  // The order matters: only a URL that parses and names no user gets as far as the host, so
  // credentials in the URL win over the netrc. Both pointers start null, which curl_free accepts,
  // so the cleanup below fits wherever the chain stopped.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (const NetrcMachine* m = find_netrc_machine(http.netrc, host)) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, m->login.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, m->password.c_str());
    }
  }
  curl_free(user);
  curl_free(host);
  curl_url_cleanup(u);
}

long stall_limit(const HttpOptions& http) {
  long limit = std::max(1L, http.stall_bytes_per_second);
  // With a stall limit of 1024 and a rate limit of 1000 the result is 500. A rate limit of 1
  // halves to 0 and is raised to 1, because 0 turns libcurl's low-speed check off. The comparison
  // is made in 64 bits, so the value is known to be small before it is narrowed to long.
  if (http.max_receive_rate > 0 && http.max_receive_rate / 2 < static_cast<uint64_t>(limit))
    limit = std::max<long>(1, static_cast<long>(http.max_receive_rate / 2));
  return limit;
}

bool failed_on_kept_connection(CURL* curl, CURLcode code) {
  // Nothing came back, the connection broke, or what came back was no HTTP answer (libcurl
  // takes leftover bytes for an HTTP/0.9 one). A refused connection or a timeout is none of these.
  if (code != CURLE_GOT_NOTHING && code != CURLE_RECV_ERROR && code != CURLE_SEND_ERROR &&
      code != CURLE_WEIRD_SERVER_REPLY && code != CURLE_UNSUPPORTED_PROTOCOL)
    return false;
  long status = 0;
  long connects = 0;
  char* scheme = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
  const bool http =
      scheme != nullptr && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
  // Zero connects means the transfer opened no new connection, and zero status that no answer's
  // status was read. A failure on a newly opened connection is therefore not sent again.
  return http && status == 0 && connects == 0;
}

CURLcode perform_transfer(CURL* curl, const HttpOptions& http,
                          const std::function<void()>& before_resend) {
  CURLcode code = curl_easy_perform(curl);
  if (!failed_on_kept_connection(curl, code)) return code;
  before_resend();
  // Bytes of the request libcurl wrote in this perform; none when writing it failed at once.
  long request_bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  trace_resent(http, request_bytes > 0);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  code = curl_easy_perform(curl);
  // The option stays on the handle, so it is cleared to let later transfers reuse connections. The
  // second result is returned as it is, even when it is the same failure.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
  return code;
}

bool is_certificate_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

namespace {

// A bundle that is a FIFO or a device is passed by, never opened by the TLS library.
bool can_open(const std::string& path) {
  if (path.empty()) return false;
  FileError ignored;
  const int fd = open_regular_file(path, ignored);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

CURLcode perform_under(CURL* curl, const std::string& bundle, const HttpOptions& http,
                       const std::function<void()>& before_retry) {
  // An empty bundle leaves the handle's CAINFO as it stands: libcurl's default, or whatever was
  // set on it earlier.
  if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
  return perform_transfer(curl, http, before_retry);
}

}  // namespace

// The first candidate that opens wins: environment, then system paths, then the configured bundle.
// A variable that names an unreadable file is passed over without a report.
std::string find_ca_bundle(const HttpOptions& http) {
  const char* from_env[] = {getenv("SSL_CERT_FILE"), getenv("CURL_CA_BUNDLE")};
  for (const char* value : from_env) {
    if (value != nullptr && can_open(value)) return value;
  }
  const char* system_paths[] = {"/etc/ssl/certs/ca-certificates.crt",
                                "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                                "/etc/ssl/cert.pem"};
  for (const char* path : system_paths) {
    if (can_open(path)) return path;
  }
  if (can_open(http.ca_bundle)) return http.ca_bundle;
  return "";
}

CURLcode perform_with_bundles(CURL* curl, const std::string& url, const HttpOptions& http,
                              const std::function<void()>& before_retry) {
  const std::string chosen = find_ca_bundle(http);
  const std::string& given = http.ca_bundle;
  // There is no second bundle to turn to here, so a certificate failure is final.
  if (given.empty() || given == chosen) return perform_under(curl, chosen, http, before_retry);
  const std::string origin = url_origin(url);
  if (needs_given_bundle(http.connection_share, origin) && can_open(given)) {
    const CURLcode code = perform_under(curl, given, http, before_retry);
    if (!is_certificate_failure(code)) return code;
    before_retry();
    return perform_under(curl, chosen, http, before_retry);
  }
  CURLcode code = perform_under(curl, chosen, http, before_retry);
  // Only a certificate failure justifies the other bundle; a timeout or an HTTP error would not
  // change with it.
  if (!is_certificate_failure(code) || !can_open(given)) return code;
  before_retry();
  code = perform_under(curl, given, http, before_retry);
  // Any result other than a certificate failure records the origin, an HTTP error included, since
  // the bundle question is separate from whether the request succeeded.
  if (!is_certificate_failure(code)) note_given_bundle(http.connection_share, origin);
  return code;
}

TransferFailure failure_of(CURLcode code, long status, long connect_status, const char* error) {
  switch (code) {
    case CURLE_OK:
      return TransferFailure::none;
    case CURLE_COULDNT_CONNECT:
      // A 407 to CONNECT means the proxy was reached and wants credentials, so it takes precedence
      // over the connection error libcurl reports.
      return connect_status == 407 ? TransferFailure::proxy_auth : TransferFailure::refused;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return connect_status == 407 ? TransferFailure::proxy_auth : TransferFailure::reset;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports its low-speed limit as a timeout with this text.
      return std::strstr(error, "too slow") != nullptr ? TransferFailure::stalled
                                                       : TransferFailure::timed_out;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return TransferFailure::cut_short;
    case CURLE_HTTP_RETURNED_ERROR:
      // A tunnel refused with 407 has status 0 and connect_status 407, giving proxy_auth; one
      // refused with 502 gives http_error.
      return answered_status(code, status, connect_status) == 407 ? TransferFailure::proxy_auth
                                                                  : TransferFailure::http_error;
    default:
      return TransferFailure::other;
  }
}

long answered_status(CURLcode code, long status, long connect_status) {
  // A connect_status of 200 with no server status stays 0: the tunnel opened, so the proxy refused
  // nothing.
  if (code == CURLE_OK || status != 0 || connect_status < 300) return status;
  return connect_status;
}
