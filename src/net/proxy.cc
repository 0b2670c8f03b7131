/*
 * Works out which proxy the environment names for a URL, in a form that can be shown.
 * proxy_for_url splits the URL with libcurl's own parser, lets the no_proxy list rule the host
 * out, then tries the variable of the scheme before the general ones. Scheme and host are
 * lower-cased first, because the variable name and the list comparison depend on it.
 */
#include "net/proxy.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <cctype>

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

// True when a "no_proxy" list exempts `host`: "*", the host itself, or a domain it ends in.
bool exempt(const std::string& host, const char* list) {
  std::string text = lower(list);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
      item.erase(0, 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
    // Without its dot, ".example.com" exempts example.com itself as well as its subdomains.
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (item == "*" || item == host) return true;
    // The character before the suffix must be a dot: for the item "example.com", "a.example.com"
    // matches (13 - 11 - 1 = 1, a dot) but "notexample.com" does not.
    if (!item.empty() && host.size() > item.size() &&
        host.compare(host.size() - item.size(), item.size(), item) == 0 &&
        host[host.size() - item.size() - 1] == '.')
      return true;
    pos = end + 1;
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
