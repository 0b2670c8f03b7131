/*
 * Parses FROM=TO mirror rules, rewrites download URLs with them and strips credentials from URLs
 * for display. parse_mirror_rules cuts its text at whitespace and hands each piece to
 * parse_mirror_rule, which checks both sides for form and then for a usable authority. Error
 * messages show URLs only after without_credentials has processed them. mirror_url later applies
 * the rules in list order.
 */
#include "base/mirror_rule.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"

namespace {

// An http or https URL with a host, and nothing curl would choke on: no blanks or controls.
bool is_http_url(const std::string& url) {
  size_t start = 0;
  if (starts_with_nocase(url, "http://")) {
    start = 7;
  } else if (starts_with_nocase(url, "https://")) {
    start = 8;
  } else {
    return false;
  }
  if (start == url.size() || url[start] == '/') return false;
  for (const char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Why the authority of an http(s) URL names no host and port curl can reach, or empty. A "/"
// left unencoded in a password ends the authority early: "user:pa/ss@host" reads as host
// "user" with the port "pa".
std::string authority_fault(const std::string& url) {
  // Relies on is_http_url having passed, so "://" is known to be present.
  const size_t host = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?#", host), url.size());
  const std::string authority = url.substr(host, end - host);
  const size_t at = authority.rfind('@');
  const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);
  // The last colon starts the port, except for a bracketed IPv6 host, whose own colons must not
  // count. In "[::1]:8080" the bracket closes at index 4, so the port colon is the one at 5.
  size_t colon = host_port.rfind(':');
  if (!host_port.empty() && host_port[0] == '[') {
    const size_t bracket = host_port.find(']');
    if (bracket == std::string::npos) return "its host has no closing \"]\"";
    colon = bracket + 1 < host_port.size() && host_port[bracket + 1] == ':' ? bracket + 1
                                                                            : std::string::npos;
  }
  if (host_port.empty() || colon == 0) return "it names no host";
  if (colon == std::string::npos) return std::string();
  const std::string port = host_port.substr(colon + 1);
  for (const char c : port) {
    if (c < '0' || c > '9') {
      const bool cut = at == std::string::npos && url.find('@', end) != std::string::npos;
      return cut ? "its password holds an unencoded \"/\" (write it as %2F)"
                 : "its port is not a number";
    }
  }
  return std::string();
}

}  // namespace

bool parse_mirror_rule(const std::string& text, MirrorRule& rule, std::string& error) {
  // Splits at the first "=", so TO may contain more of them, as in a query, while FROM cannot hold
  // one unencoded.
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    error = "invalid mirror rule " + without_credentials(text) + ": expected FROM=TO";
    return false;
  }
  const std::string from = text.substr(0, eq);
  const std::string to = text.substr(eq + 1);
  // Each side is stripped on its own, because without_credentials looks for a single authority,
  // after the first "://".
  const std::string shown = without_credentials(from) + "=" + without_credentials(to);
  if (!is_http_url(from)) {
    error = "invalid mirror rule " + shown + ": FROM is not an http or https URL";
    return false;
  }
  if (!is_http_url(to)) {
    error = "invalid mirror rule " + shown + ": TO is not an http or https URL";
    return false;
  }
  for (const std::string* side : {&from, &to}) {
    const std::string fault = authority_fault(*side);
    if (fault.empty()) continue;
    error = "invalid mirror rule " + shown + ": " + (side == &from ? "FROM" : "TO") +
            " cannot be used, " + fault;
    return false;
  }
  rule.from = from;
  rule.to = to;
  return true;
}

// Rules that parsed before a bad one stay in `rules` when this returns false, so a caller wanting
// all or nothing must pass a separate vector. Empty or blank text succeeds and adds nothing.
bool parse_mirror_rules(const std::string& text, std::vector<MirrorRule>& rules,
                        std::string& error) {
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == text.size()) return true;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    MirrorRule rule;
    if (!parse_mirror_rule(text.substr(pos, end - pos), rule, error)) return false;
    rules.push_back(std::move(rule));
    pos = end;
  }
}

std::string mirror_url(const std::vector<MirrorRule>& rules, const std::string& url) {
  for (const MirrorRule& rule : rules) {
    if (url.compare(0, rule.from.size(), rule.from) == 0) {
      return rule.to + url.substr(rule.from.size());
    }
  }
  return std::string();
}

std::string without_credentials(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t host = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host);
  size_t at =
      url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
  // A password may hold an unencoded "/": "user:pa/ss@host" still ends its credentials at the
  // last "@" before the query (a "host:port/path@x" loses a little more than its credentials).
  const size_t query = url.find_first_of("?#", host);
  const size_t last_at = url.rfind('@', query == std::string::npos ? std::string::npos : query - 1);
  const size_t colon = url.find(':', host);
  if (last_at != std::string::npos && last_at >= host && colon < authority_end) at = last_at;
  // The backward searches can run past the start of the authority, so an "@" found before `host`
  // is not a credential.
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

bool has_credentials(const MirrorRule& rule) {
  return without_credentials(rule.from) != rule.from || without_credentials(rule.to) != rule.to;
}
