#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The loopback HTTP(S) server of the tests (support/test_server.py), run as a child process on
// 127.0.0.1 with an ephemeral port. It serves the files under `root`; paths of the form
// "/f/<options>/<file>" add fault behaviour (see test_server.py). Stopped by the destructor,
// and by itself when this process goes away.
class TestServer {
 public:
  enum class Tls { none, good, wrong_host, expired, self_signed };

  explicit TestServer(const std::filesystem::path& root, Tls tls = Tls::none);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;
  // The test CA's certificate (TLS modes only). It signed the good, wrong-host and expired
  // certificates; the self-signed one is its own issuer.
  std::filesystem::path ca_file() const { return ca_file_; }
  // JSON array of the requests received so far: {"method", "path", "headers": {...}}.
  std::string requests_json() const;
  // Path and Range header ("" when absent) of each request received so far, in order.
  std::vector<std::pair<std::string, std::string>> paths_and_ranges() const;
  // Empties the request record and the connection count.
  void clear_requests() const;
  // Connections accepted so far (failed TLS handshakes included); -1 when it cannot be read.
  int connections() const;

 private:
  pid_t pid_ = -1;
  // Write end of the server's stdin; closing it (or this process ending) stops the server.
  int control_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path ca_file_;
  std::filesystem::path cert_dir_;
};

// "http://127.0.0.1:<port>" followed by `path`, on a port that refuses connections: the port is
// bound and never listened on, and stays bound until this process ends, so no other test's
// server can take it meanwhile.
std::string closed_port_url(const std::string& path);
