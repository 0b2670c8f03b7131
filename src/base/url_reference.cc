/*
 * Splits URLs into parts and resolves references against a base by the rules of RFC 3986.
 * resolve_url splits the reference, and the base when the reference has no scheme, chooses each
 * part of the target from one or the other, cleans the path with remove_dot_segments and joins the
 * result with compose. The has_* flags travel with the parts, so that an empty query or fragment
 * keeps its "?" or "#".
 */
#include "base/url_reference.h"

#include <cctype>

namespace {

bool is_scheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Section 5.2.4: "." and ".." segments taken out, never climbing above the root.
std::string remove_dot_segments(std::string in) {
  // Collects the finished segments. "/a/b/../c" gives "/a/b" with "/../c" left, which becomes "/a"
  // with "/c" left, then "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0 || in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      const size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Searching from 1 skips a leading slash, so at least one character moves on each such pass
      // and the loop ends.
      const size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Section 5.2.3: a relative path beside the base's last segment.
std::string merge_paths(const UrlParts& base, const std::string& path) {
  // Without the slash the path would run into the host name.
  if (base.has_authority && base.path.empty()) return "/" + path;
  const size_t slash = base.path.rfind('/');
  return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

// Section 5.3.
std::string compose(const UrlParts& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority) out += "//" + u.authority;
  out += u.path;
  if (u.has_query) out += "?" + u.query;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

}  // namespace

UrlParts split_url(const std::string& url) {
  UrlParts u;
  std::string rest = url;
  // The fragment goes first, since it may itself hold "?": "x#a?b" has no query.
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    u.has_query = true;
    u.query = rest.substr(question + 1);
    rest.erase(question);
  }
  const size_t colon = rest.find(':');
  // A colon after a slash belongs to the path, as in "a/b:c"; with no slash at all find gives
  // npos, which is above any colon's position.
  if (colon != std::string::npos && rest.find('/') > colon && is_scheme(rest.substr(0, colon))) {
    u.scheme = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  if (rest.compare(0, 2, "//") == 0) {
    const size_t end = rest.find('/', 2);
    u.has_authority = true;
    u.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  u.path = rest;
  return u;
}

std::string resolve_url(const std::string& base, const std::string& reference) {
  const UrlParts r = split_url(reference);
  if (!r.scheme.empty()) {
    UrlParts t = r;
    t.path = remove_dot_segments(r.path);
    return compose(t);
  }
  const UrlParts b = split_url(base);
  if (b.scheme.empty()) return std::string();
  UrlParts t;
  t.scheme = b.scheme;
  // The base's fragment is never carried over.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
    return compose(t);
  }
  t.has_authority = b.has_authority;
  t.authority = b.authority;
  if (r.path.empty()) {
    // The base as it is, but for dot segments it should not have had.
    t.path = remove_dot_segments(b.path);
    // A bare "?" counts as a query and replaces the base's with an empty one.
    t.has_query = r.has_query || b.has_query;
    t.query = r.has_query ? r.query : b.query;
  } else {
    // Against the base path "/a/b", "../x" merges to "/a/../x" and ends as "/x"; the base's query
    // is dropped.
    t.path = remove_dot_segments(r.path[0] == '/' ? r.path : merge_paths(b, r.path));
    t.has_query = r.has_query;
    t.query = r.query;
  }
  return compose(t);
}

std::string url_scheme(const std::string& url) {
  std::string scheme = split_url(url).scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}
