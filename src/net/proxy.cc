#include "net/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>

#include "base/mirror_rule.h"

namespace {

// A variable set to an empty string counts as unset, so the search moves on to the next name.
const char* env_value(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The scheme and host of `url`, lower case; false when libcurl cannot parse it.
bool scheme_and_host(const std::string& url, std::string& scheme, std::string& host) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* s = nullptr;
  char* h = nullptr;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  if (ok) {
    scheme = lower(s);
    host = lower(h);
  }
  // Runs on failure too: a part that was not fetched is still null, which curl_free accepts.
  curl_free(s);
  curl_free(h);
  curl_url_cleanup(u);
  return ok;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `bits` leading bits of two addresses of `size` bytes agree; 0 bits (no prefix) means all.
bool same_prefix(const unsigned char* a, const unsigned char* b, size_t size, unsigned bits) {
  if (bits == 0) bits = static_cast<unsigned>(size * 8);
  if (bits > size * 8) return false;
  const size_t bytes = bits / 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  const unsigned rest = bits % 8;
  return rest == 0 || ((a[bytes] ^ b[bytes]) & (0xff00u >> rest) & 0xffu) == 0;
}

// An address `host` of family `family` within the pattern "address[/bits]".
bool address_matches(const std::string& host, int family, const std::string& pattern) {
  const size_t slash = pattern.find('/');
  const std::string network = pattern.substr(0, slash);
  const unsigned bits = slash == std::string::npos
                            ? 0
                            : static_cast<unsigned>(std::atoi(pattern.c_str() + slash + 1));
  unsigned char a[16];
  unsigned char b[16];
  if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, network.c_str(), b) != 1)
    return false;
  // A prefix of 32 bits or none compares a whole IPv4 address.
  return same_prefix(a, b, family == AF_INET ? 4 : 16, bits == 32 && family == AF_INET ? 0 : bits);
}

// A host name `host` equal to `pattern` or within its domain; one leading and one trailing dot
// of the pattern, and a trailing dot of the name, do not count.
bool name_matches(std::string host, std::string pattern) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
  if (pattern.size() == host.size()) return pattern == host;
  return pattern.size() < host.size() && host[host.size() - pattern.size() - 1] == '.' &&
         host.compare(host.size() - pattern.size(), pattern.size(), pattern) == 0;
}

// True when a "no_proxy" list exempts `host`, read as libcurl (7.88) reads it: "*" alone
// exempts every host; otherwise patterns separated by commas or blanks, an IPv4 address matched
// against addresses and CIDR ranges ("127.0.0.0/8"), a name (an IPv6 address too, its brackets
// gone) against names and the domains they end in.
bool exempt(std::string host, const char* list) {
  const std::string text = lower(list);
  if (text == "*") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  unsigned char ipv4[4];
  const bool is_ipv4 = inet_pton(AF_INET, host.c_str(), ipv4) == 1;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (is_blank(text[pos]) || text[pos] == ',')) ++pos;
    size_t end = pos;
    while (end < text.size() && !is_blank(text[end]) && text[end] != ',') ++end;
    const std::string pattern = text.substr(pos, end - pos);
    if (!pattern.empty() &&
        (is_ipv4 ? address_matches(host, AF_INET, pattern) : name_matches(host, pattern)))
      return true;
    pos = end;
  }
  return false;
}

}  // namespace

std::string proxy_for_url(const std::string& url) {
  std::string scheme;
  std::string host;
  if (!scheme_and_host(url, scheme, host) || scheme == "file") return std::string();
  const char* no_proxy = env_value("no_proxy");
  if (no_proxy == nullptr) no_proxy = env_value("NO_PROXY");
  if (no_proxy != nullptr && exempt(host, no_proxy)) return std::string();
  // libcurl reads "http_proxy" in lower case only: a web server may set HTTP_PROXY for CGI.
  const char* proxy = env_value(scheme + "_proxy");
  if (proxy == nullptr && scheme != "http") proxy = env_value(upper(scheme) + "_PROXY");
  if (proxy == nullptr) proxy = env_value("all_proxy");
  if (proxy == nullptr) proxy = env_value("ALL_PROXY");
  if (proxy == nullptr) return std::string();
  std::string shown = proxy;
  if (shown.find("://") == std::string::npos) shown = "http://" + shown;
  return without_credentials(shown);
}
