#pragma once

#include <string>
#include <vector>

// Checks the CA bundles named by `given` (--ca-bundle) and by SSL_CERT_FILE and CURL_CA_BUNDLE
// before any transfer opens one: a bundle that is there but is not a regular file (a FIFO, a
// device, a directory) would block or fail the TLS library's open. False, with `error`, for
// such a --ca-bundle; such a variable adds one warning to `warnings` and is passed by.
bool check_ca_bundles(const std::string& given, std::string& error,
                      std::vector<std::string>& warnings);
