#pragma once

#include <string>

// A URL cut into the five parts of RFC 3986; `has_*` tells an empty part from a missing one.
struct UrlParts {
  std::string scheme;  // as written; empty for a relative reference
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Splits `url` as RFC 3986's appendix B reads any string; a scheme counts only when it is
// letters, digits, "+", "-" and "." after a letter.
UrlParts split_url(const std::string& url);

// `reference` resolved against the absolute URL `base` (RFC 3986, section 5.2, strict form):
// "a.qcow2" beside the base's last segment, "../x", "/x", "//host/x", or an absolute URL kept as
// it is. Empty when `reference` is relative and `base` has no scheme.
std::string resolve_url(const std::string& base, const std::string& reference);

// The scheme of `url` in lower case; empty when it has none.
std::string url_scheme(const std::string& url);
