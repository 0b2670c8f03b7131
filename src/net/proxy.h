#pragma once

#include <string>

// The proxy libcurl takes from the environment for `url` ("http_proxy", "https_proxy",
// "all_proxy" and their upper-case forms but "HTTP_PROXY", minus "no_proxy"), fit to be
// printed: without credentials, with "http://" when it names no scheme. Empty when none applies.
std::string proxy_for_url(const std::string& url);
