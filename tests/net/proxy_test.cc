/*
 * Checks what proxy_for_url makes of the proxy environment variables, where an empty result means
 * the URL is reached without a proxy. The environment is shared by the whole process, so each case
 * holds a ProxyVariables object while it calls the function.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Sets the proxy variables for one case and clears them after it.
struct ProxyVariables {
  ProxyVariables(const char* no_proxy) {
    // Both spellings are cleared first, so settings inherited from the shell cannot decide a case.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY",
                             "no_proxy", "NO_PROXY"})
      unsetenv(name);
    setenv("http_proxy", "proxy.test:3128", 1);
    setenv("https_proxy", "proxy.test:3128", 1);
    setenv("no_proxy", no_proxy, 1);
  }
  ~ProxyVariables() {
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
  }
};

TEST(ProxyForUrl, NoProxyIsReadAsTheTransferReadsIt) {
  const struct {
    const char* no_proxy;
    const char* url;
    bool exempt;
  } cases[] = {
      {"127.0.0.0/8", "https://127.0.0.1:8443/i.json", true},
      {"127.0.0.0/8", "http://127.200.3.4/i.json", true},
      {"127.0.0.0/8", "http://128.0.0.1/i.json", false},
      {"10.0.0.0/8 127.0.0.1/32", "http://127.0.0.1/", true},
      {"127.0.0.1/32", "http://127.0.0.2/", false},
      {"127.0.0.1/0", "http://127.0.0.1/", true},
      {"192.168.0.0/33", "http://192.168.0.1/", false},
      {".example.org", "http://images.example.org/", true},
      {".example.org", "http://example.org/", true},
      {"example.org.", "http://a.example.org/", true},
      {"example.org", "http://notexample.org/", false},
      {"EXAMPLE.org", "http://Images.Example.ORG/", true},
      {"a.test,  example.org", "http://x.example.org/", true},
      {"*", "http://anything.test/", true},
      {"*,a.test", "http://anything.test/", false},
      {".0.0.1", "http://127.0.0.1/", false},
      {"::1", "http://[::1]:8080/", true},
      {"", "http://a.test/", false},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, before the next case sets its own list.
    ProxyVariables variables(c.no_proxy);
    EXPECT_EQ(c.exempt, proxy_for_url(c.url).empty()) << c.no_proxy << " " << c.url;
  }
}

TEST(ProxyForUrl, ShownWithAScheme) {
  ProxyVariables variables("");
  EXPECT_EQ("http://proxy.test:3128", proxy_for_url("https://a.test/"));
}

}  // namespace
