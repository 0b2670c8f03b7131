/*
 * Checks resolve_url, which turns a reference into a full URL against a base URL, and url_scheme,
 * which extracts the scheme. One table keeps a single base and varies the reference; the other
 * varies both, with file URLs, a port, a query and bases that lack a path or a scheme.
 */
#include "base/url_reference.h"

#include <gtest/gtest.h>

// The examples of RFC 3986, section 5.4, and the forms an index uses.
TEST(ResolveUrl, ReferenceResolutionExamples) {
  const char* base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    // Traced for "../../g": the base path up to its last slash is /b/c/, and the two dot segments
    // remove c and b, leaving /g. Further ones have nothing left to remove. Dots after ? or # are
    // not path segments and stay.
    const char* target;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.target, resolve_url(base, c.reference)) << c.reference;
}

TEST(ResolveUrl, IndexAndFileBases) {
  const struct {
    const char* base;
    const char* reference;
    // A base of only scheme and host has no path, so a slash goes before the reference. A base
    // without a scheme gives an empty string, unless the reference is itself absolute.
    const char* target;
  } cases[] = {
      {"file:///srv/site/index.json", "a.qcow2", "file:///srv/site/a.qcow2"},
      {"file:///srv/site/index.json", "../up/a.qcow2", "file:///srv/up/a.qcow2"},
      {"file:/srv/site/index.json", "img/a.qcow2", "file:/srv/site/img/a.qcow2"},
      {"https://h:8443/e/index.json?x=1", "a.qcow2", "https://h:8443/e/a.qcow2"},
      {"http://h", "a.qcow2", "http://h/a.qcow2"},
      {"http://h/e/a.qcow2", "a.qcow2.zsync", "http://h/e/a.qcow2.zsync"},
      {"http://h/e/index.json", "file:///etc/passwd", "file:///etc/passwd"},
      {"http://h/e/index.json", "../../../../etc/passwd", "http://h/etc/passwd"},
      {"index.json", "a.qcow2", ""},
      {"", "http://h/a", "http://h/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.target, resolve_url(c.base, c.reference)) << c.base << " " << c.reference;
}

TEST(UrlScheme, LowerCaseOrEmpty) {
  const struct {
    const char* url;
    // A colon counts only after a valid scheme: "1a:b" starts with a digit and "./g:h" with a dot,
    // so both give an empty string.
    const char* scheme;
  } cases[] = {
      {"HTTPS://h/x", "https"},  {"file:x", "file"}, {"a.qcow2", ""}, {"./g:h", ""}, {"1a:b", ""},
      {"svn+ssh://h", "svn+ssh"}};
  for (const auto& c : cases) EXPECT_EQ(c.scheme, url_scheme(c.url)) << c.url;
}
