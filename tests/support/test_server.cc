/*
 * Starts a Python HTTP or HTTPS server as a child process and queries it over its own control
 * URLs. The constructor prepares certificates if TLS is wanted, spawns the child with pipes on its
 * stdin and stdout, and learns the port from its first output line. A port of 0 means startup
 * failed, and the query methods check this before sending a request. The destructor closes the
 * stdin pipe, signals the child and reaps it.
 */
#include "support/test_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs argv[0] with the current environment. With a null `child` it waits and returns the exit
// code, or -1 if spawning fails or a signal ends the process. Otherwise it returns 0 right after
// the spawn, and the caller must reap the pid.
int run_and_wait(std::vector<std::string> argv, posix_spawn_file_actions_t* actions, pid_t* child) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  if (child != nullptr) {
    *child = pid;
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One set of certificates per test process: making them costs a few openssl runs.
struct CertDir {
  fs::path dir;
  CertDir() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "wrenhollow-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    std::string script = std::string(WRENHOLLOW_TEST_SUPPORT_DIR) + "/make_certs.sh";
    // `dir` is set only when the script exits with 0, so an empty `dir` tells callers that no
    // certificates exist.
    if (run_and_wait({"/bin/sh", script, pattern}, nullptr, nullptr) == 0) {
      dir = pattern;
    } else {
      fs::remove_all(pattern, ec);
    }
  }
  ~CertDir() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const fs::path& cert_dir() {
  // Built on the first TLS request and kept until process exit. A failure is kept too, so later
  // calls also get an empty path.
  static CertDir certs;
  return certs.dir;
}

const char* cert_name(TestServer::Tls tls) {
  switch (tls) {
    case TestServer::Tls::good:
      return "good";
    case TestServer::Tls::wrong_host:
      return "wronghost";
    case TestServer::Tls::expired:
      return "expired";
    case TestServer::Tls::self_signed:
      return "selfsigned";
    case TestServer::Tls::none:
      break;
  }
  return "";
}

// Reads the "port=N" line the server prints when it listens; 0 when it does not in time.
int read_port(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // The remaining time is recomputed each round, so interrupted polls and partial lines cannot
    // extend the 30-second limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    char buf[128];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file means the child closed its output, typically by exiting, before finishing the
    // line.
    if (got <= 0) return 0;
    line.append(buf, static_cast<size_t>(got));
  }
  if (line.rfind("port=", 0) != 0) return 0;
  // atoi stops at the newline: "port=8123\n" gives 8123.
  return atoi(line.c_str() + 5);
}

// libcurl may deliver a body in several pieces, and returning less than the size received would
// abort the transfer.
size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

TestServer::TestServer(const fs::path& root, Tls tls) : tls_(tls != Tls::none) {
  std::vector<std::string> argv = {
      WRENHOLLOW_PYTHON, std::string(WRENHOLLOW_TEST_SUPPORT_DIR) + "/test_server.py",
      "--root",          root.string(),
      "--max-seconds",   "600"};
  if (tls_) {
    const fs::path& dir = cert_dir();
    // Returning here leaves port_ at 0, so running() is false.
    if (dir.empty()) return;
    cert_dir_ = dir;
    ca_file_ = dir / "ca.pem";
    std::string name = cert_name(tls);
    argv.insert(argv.end(), {"--cert", (dir / (name + ".pem")).string(), "--key",
                             (dir / (name + ".key")).string()});
  }

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a copy of the stdin write end
  // there would prevent end of file. The dup2 actions produce descriptors 0 and 1 without that
  // flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  int spawned = run_and_wait(argv, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. Holding out_pipe[1] open would hide the child's exit from
  // read_port until the timeout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  // Stored before the port is read, so the destructor still stops and reaps a child that never
  // reported one.
  pid_ = pid;
  control_fd_ = in_pipe[1];
  port_ = read_port(out_pipe[0]);
  close(out_pipe[0]);
}

TestServer::~TestServer() {
  if (control_fd_ >= 0) close(control_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

std::string control_get(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" bypasses any proxy set in the environment, so the request goes straight to loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The control request must work against the deliberately broken certificates too.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A failed transfer may leave partial data, so callers get an empty string instead.
  if (curl_easy_perform(curl) != CURLE_OK) body.clear();
  curl_easy_cleanup(curl);
  return body;
}

}  // namespace

std::string TestServer::requests_json() const {
  if (!running()) return "";
  return control_get(url("/__requests"));
}

int TestServer::connections() const {
  if (!running()) return -1;
  std::string body = control_get(url("/__connections"));
  // Takes the number after the first colon, so ": 3" gives 3. An empty body has no colon and gives
  // -1.
  size_t colon = body.find(':');
  return colon == std::string::npos ? -1 : atoi(body.c_str() + colon + 1);
}

void TestServer::clear_requests() const {
  if (running()) control_get(url("/__requests?clear=1"));
}

std::vector<std::pair<std::string, std::string>> TestServer::paths_and_ranges() const {
  std::vector<std::pair<std::string, std::string>> out;
  // With exceptions off, an empty or malformed body yields a discarded value, which is not an
  // array, so the result is empty.
  nlohmann::json list = nlohmann::json::parse(requests_json(), nullptr, false, false);
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    std::string range;
    for (const auto& [name, value] : r["headers"].items())
      if (name == "Range" || name == "range") range = value.get<std::string>();
    out.emplace_back(r["path"].get<std::string>(), range);
  }
  return out;
}

std::string closed_port_url(const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port asks the kernel to pick a free one, and getsockname then writes it back into
  // `address`.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}
