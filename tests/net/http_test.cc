/*
 * Tests the HTTP layer against a local server whose "/f/..." paths order faults such as a stall, a
 * dropped connection or a false length. Documents go through http_get into a string, downloads
 * through http_download into a DownloadSink, and range requests through http_get_ranges into a
 * store. HttpTest supplies the served files, the destination, the options and the counters; a test
 * changes http_ and then looks at the result, the bytes kept and the requests or connections the
 * server saw. Variables that choose a CA bundle are set through EnvVar, so that they do not leak
 * into later tests.
 */
#include "net/http.h"
#include "net/connection_share.h"
#include "net/range_fetcher.h"
#include "net/transfer_progress.h"
#include "net/transfer_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first term alone would repeat every 256 bytes. The second shifts it along, so byte 256 is 1
// where byte 0 is 0, and data stored at the wrong place shows. A shorter pattern is a prefix of a
// longer one.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

void write_all(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets or removes an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer be valid
    // after setenv. A null value removes the variable.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // The name is not copied, so it has to outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

json requests_of(const TestServer& server) {
  // Exceptions are turned off: text that is not JSON gives a discarded value, which fails the
  // checks that follow, instead of throwing.
  return json::parse(server.requests_json(), nullptr, false, false);
}

// A plain file as the sink of a download, appended to when `append` and truncated otherwise.
class FileDest {
 public:
  FileDest(const fs::path& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0666);
    struct stat st {};
    // When appending, the sink starts with the length already on disk; otherwise the size is left
    // at its initial value.
    if (append && fd_ >= 0 && ::fstat(fd_, &st) == 0) sink.size = static_cast<uint64_t>(st.st_size);
    sink.append = [this](const char* data, size_t size, int& error) {
      // write may take fewer bytes than offered, so the loop goes on with the rest. An interrupted
      // call is repeated, and a write of nothing counts as an I/O error instead of looping
      // forever.
      while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? errno : EIO;
          return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
      }
      return true;
    };
  }
  // The append function holds this object's address and the destructor closes the descriptor. A
  // copy would write through the original object and close the same descriptor twice.
  FileDest(const FileDest&) = delete;
  FileDest& operator=(const FileDest&) = delete;
  ~FileDest() {
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadSink sink;

 private:
  int fd_ = -1;
};

// The counters a download reports to, as a watching thread holds them.
struct Counters {
  // These are atomic because some tests read them, or set cancel, while a download runs on another
  // thread.
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
  // This hands out pointers to the members, so the Counters must outlive the download.
  TransferProgress transfer() { return TransferProgress{&downloaded, &total, &cancel}; }
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_http();
    // Many expectations below rest on these 2000 bytes: totals, range ends and the size limits.
    content_ = pattern_bytes(2000);
    write_all(root_.path() / "data.bin", content_);
    write_all(root_.path() / "doc.txt", "hello\n");
    write_all(root_.path() / "big.bin", pattern_bytes(40000));
  }

  HttpResult download(const std::string& url, uint64_t offset = 0, uint64_t max_size = 0) {
    // An offset other than zero keeps the file and appends to it; zero empties it first. The file
    // is closed on return, before a test reads it.
    FileDest out(dest(), offset != 0);
    return http_download(url, out.sink, offset, progress_.transfer(), http_, max_size);
  }
  fs::path dest() const { return out_.path() / "out.part"; }

  // The served files and the downloads live in separate directories, so a download cannot
  // overwrite what the server sends.
  ScopedTempDir root_;
  ScopedTempDir out_;
  std::string content_;
  HttpOptions http_;
  Counters progress_;
};

TEST_F(HttpTest, FileUrlWorksForBothOperationsWithoutStatus) {
  std::string url = "file://" + (root_.path() / "data.bin").string();
  std::string body;
  HttpResult got = http_get(url, body, http_, 20);
  EXPECT_TRUE(got.succeeded) << got.message;
  // A file URL has no HTTP answer, so the status stays 0 even on success.
  EXPECT_EQ(0, got.http_status);
  EXPECT_EQ(content_, body);

  HttpResult fetched = download(url);
  EXPECT_TRUE(fetched.succeeded) << fetched.message;
  EXPECT_EQ(0, fetched.http_status);
  EXPECT_EQ(content_, read_all(dest()));
}

TEST_F(HttpTest, SendsUserAgentAndNoCacheOnlyForDocuments) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  http_.user_agent = "wrenhollow-emulator-launcher/9.9";
  std::string body;
  ASSERT_TRUE(http_get(server.url("/doc.txt"), body, http_, 20).succeeded);
  ASSERT_TRUE(download(server.url("/data.bin")).succeeded);

  json requests = requests_of(server);
  ASSERT_EQ(2u, requests.size()) << requests.dump();
  for (const auto& r : requests)
    EXPECT_EQ("wrenhollow-emulator-launcher/9.9", r["headers"]["User-Agent"]);
  // The document was requested first and the download second. A download from the start must not
  // send a Range header either.
  EXPECT_EQ("no-cache", requests[0]["headers"].value("Cache-Control", ""));
  EXPECT_FALSE(requests[1]["headers"].contains("Cache-Control"));
  EXPECT_FALSE(requests[1]["headers"].contains("Range"));
}

TEST_F(HttpTest, FollowsFiveRedirectsButNotSixNorToFiles) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  std::string file_url = "file://" + (root_.path() / "doc.txt").string();
  std::string encoded;
  // The file URL becomes part of a request path, so characters other than letters and digits are
  // written as percent codes: ':' becomes "%3A". Three characters and the terminating zero fill
  // the buffer.
  for (char c : file_url) {
    char buf[4];
    snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
    encoded += isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : buf;
  }
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/f/redirect=5/doc.txt", true},
      {"/f/redirect=6/doc.txt", false},
      {"/f/location=" + encoded + "/doc.txt", false},
  };
  for (const auto& c : cases) {
    std::string body;
    HttpResult got = http_get(server.url(c.path), body, http_, 20);
    EXPECT_EQ(c.ok, got.succeeded) << c.path << ": " << got.message;
    EXPECT_EQ(c.ok, got.message.empty()) << c.path;
    // A redirect that is refused leaves neither a body here nor bytes in the downloaded file.
    EXPECT_EQ(c.ok ? "hello\n" : "", body) << c.path;
    HttpResult fetched = download(server.url(c.path));
    EXPECT_EQ(c.ok, fetched.succeeded) << c.path << ": " << fetched.message;
    EXPECT_EQ(c.ok ? "hello\n" : "", read_all(dest())) << c.path;
  }

  TestServer tls(root_.path(), TestServer::Tls::good);
  ASSERT_TRUE(tls.running());
  EnvVar bundle("SSL_CERT_FILE", tls.ca_file().c_str());
  std::string body;
  // This request succeeds first, so the failure of the next one comes from its redirect to a file
  // and not from the certificate.
  ASSERT_TRUE(http_get(tls.url("/doc.txt"), body, http_, 20).succeeded);
  HttpResult to_file = http_get(tls.url("/f/location=" + encoded + "/doc.txt"), body, http_, 20);
  EXPECT_FALSE(to_file.succeeded);
  // The body still held this text from the request before, so the check also shows that it did not
  // survive the failure.
  EXPECT_NE("hello\n", body);
}

TEST_F(HttpTest, HttpErrorsFailWithStatusAndNoBody) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  const struct {
    std::string path;
    int64_t status;
  } cases[] = {{"/missing.txt", 404}, {"/f/status=503/doc.txt", 503}};
  for (const auto& c : cases) {
    // Old content shows that http_get clears the body on failure instead of leaving it for the
    // caller to mistake for an answer.
    std::string body = "stale";
    HttpResult got = http_get(server.url(c.path), body, http_, 20);
    EXPECT_FALSE(got.succeeded);
    EXPECT_FALSE(got.aborted || got.range_error);
    EXPECT_EQ(c.status, got.http_status) << c.path;
    EXPECT_FALSE(got.message.empty());
    EXPECT_EQ("", body);
    HttpResult fetched = download(server.url(c.path));
    EXPECT_FALSE(fetched.succeeded);
    EXPECT_EQ(c.status, fetched.http_status) << c.path;
    // The server's error page must not end up in the file being downloaded.
    EXPECT_EQ("", read_all(dest()));
  }
}

TEST_F(HttpTest, ConnectionFailureHasNoStatus) {
  // Port 1 on loopback has no listener.
  std::string body;
  HttpResult got = http_get("http://127.0.0.1:1/doc.txt", body, http_, 20);
  EXPECT_FALSE(got.succeeded);
  EXPECT_EQ(0, got.http_status);
  EXPECT_FALSE(got.message.empty());
}

TEST(FindCaBundle, EnvironmentFirstThenSystemThenOption) {
  ScopedTempDir dir;
  std::string a = (dir.path() / "a.pem").string();
  std::string b = (dir.path() / "b.pem").string();
  std::string option = (dir.path() / "option.pem").string();
  std::string missing = (dir.path() / "missing.pem").string();
  write_all(a, "a");
  write_all(b, "b");
  write_all(option, "o");

  // The expected system bundle depends on the host: it is the first of these paths that can be
  // opened, or empty when there is none.
  std::string system;
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (std::ifstream(p, std::ios::binary)) {
      system = p;
      break;
    }
  }
  const char* unset = nullptr;
  // Empty variables and ones naming a missing file are passed over. The option comes last and must
  // exist too: a missing one gives the system's bundle, or nothing.
  const struct {
    const char* ssl_cert_file;
    const char* curl_ca_bundle;
    std::string ca_bundle;
    std::string expected;
  } cases[] = {
      {a.c_str(), b.c_str(), option, a},
      {"", b.c_str(), option, b},
      {missing.c_str(), b.c_str(), option, b},
      {unset, b.c_str(), "", b},
      {"", "", option, system.empty() ? option : system},
      {unset, unset, option, system.empty() ? option : system},
      {unset, missing.c_str(), missing, system},
      {unset, unset, "", system},
  };
  for (const auto& c : cases) {
    EnvVar ssl("SSL_CERT_FILE", c.ssl_cert_file);
    EnvVar curl("CURL_CA_BUNDLE", c.curl_ca_bundle);
    HttpOptions http;
    http.ca_bundle = c.ca_bundle;
    EXPECT_EQ(c.expected, find_ca_bundle(http))
        << (c.ssl_cert_file ? c.ssl_cert_file : "(unset)") << " | "
        << (c.curl_ca_bundle ? c.curl_ca_bundle : "(unset)") << " | " << c.ca_bundle;
  }
}

TEST_F(HttpTest, CertificateFailureIsRetriedOnceWithTheGivenBundle) {
  TestServer good(root_.path(), TestServer::Tls::good);
  TestServer expired(root_.path(), TestServer::Tls::expired);
  ASSERT_TRUE(good.running() && expired.running());
  std::string ca = good.ca_file().string();
  // A valid bundle that does not hold the test CA stands in for the host's bundle.
  std::string other = (good.ca_file().parent_path() / "selfsigned.pem").string();
  std::string missing = (out_.path() / "missing.pem").string();
  std::string garbage = (out_.path() / "garbage.pem").string();
  write_all(garbage, "not a certificate\n");
  // Without this variable the host's bundle is decided by SSL_CERT_FILE alone, which each case
  // sets.
  EnvVar curl("CURL_CA_BUNDLE", nullptr);

  // Each attempt is one connection: the certificate check fails before any request is sent.
  const struct {
    // One attempt means there was nothing else to try: no bundle given, the same one again, or a
    // missing file. The expired certificate is tried under both bundles and fails under both.
    const TestServer* server;
    std::string host_bundle;
    std::string ca_bundle;
    bool ok;
    int attempts;
  } cases[] = {
      {&good, other, ca, true, 2},       {&good, garbage, ca, true, 2},
      {&good, other, "", false, 1},      {&good, other, other, false, 1},
      {&good, other, missing, false, 1}, {&expired, other, ca, false, 2},
  };
  for (const bool shared : {false, true}) {
    for (const auto& c : cases) {
      EnvVar ssl("SSL_CERT_FILE", c.host_bundle.c_str());
      http_.ca_bundle = c.ca_bundle;
      // A fresh share per case: no case starts with a connection another one verified.
      http_.connection_share = shared ? make_connection_share() : nullptr;
      // This also sets the connection count back to zero, so each check below counts the attempts
      // of one transfer.
      c.server->clear_requests();
      std::string body;
      HttpResult got = http_get(c.server->url("/doc.txt"), body, http_, 20);
      EXPECT_EQ(c.ok, got.succeeded) << c.host_bundle << " " << c.ca_bundle << ": " << got.message;
      EXPECT_EQ(c.ok ? "hello\n" : "", body) << c.ca_bundle;
      EXPECT_EQ(c.ok, got.message.empty()) << c.ca_bundle;
      EXPECT_EQ(c.attempts, c.server->connections()) << c.host_bundle << " " << c.ca_bundle;

      c.server->clear_requests();
      HttpResult fetched = download(c.server->url("/data.bin"));
      EXPECT_EQ(c.ok, fetched.succeeded) << c.ca_bundle << ": " << fetched.message;
      EXPECT_EQ(c.ok ? content_ : "", read_all(dest())) << c.ca_bundle;
      // Shared, a server that only the given bundle verified is tried under it first, over the
      // connection the document came over: no new connection at all.
      const int connections = shared && c.ok ? 0 : c.attempts;
      EXPECT_EQ(connections, c.server->connections())
          << shared << " " << c.host_bundle << " " << c.ca_bundle;
    }
  }
}

// A kept connection, or a TLS session, verified under one bundle never serves a transfer under
// another: the share must not turn a bundle that cannot verify the server into a success.
TEST_F(HttpTest, ABundleChangeNeverReusesWhatAnotherBundleVerified) {
  TestServer good(root_.path(), TestServer::Tls::good);
  ASSERT_TRUE(good.running());
  const std::string ca = good.ca_file().string();
  const std::string other = (good.ca_file().parent_path() / "selfsigned.pem").string();
  EnvVar curl("CURL_CA_BUNDLE", nullptr);
  http_.connection_share = make_connection_share();
  std::string body;
  {
    EnvVar ssl("SSL_CERT_FILE", ca.c_str());
    ASSERT_TRUE(http_get(good.url("/doc.txt"), body, http_, 20).succeeded);
  }
  EXPECT_EQ(1, good.connections());
  {
    EnvVar ssl("SSL_CERT_FILE", other.c_str());
    // No other bundle is given in the options, so each of the three refused transfers makes a
    // single attempt.
    const HttpResult got = http_get(good.url("/doc.txt"), body, http_, 20);
    EXPECT_FALSE(got.succeeded);
    EXPECT_EQ(TransferFailure::other, got.failure) << got.message;
    EXPECT_FALSE(download(good.url("/data.bin")).succeeded);
    RangeConnection connection;
    const RangeStore store = [](uint64_t, const char*, size_t, int&) { return true; };
    const RangeFetch f = http_get_ranges(connection, good.url("/data.bin"), {{0, 100}}, 2000, store,
                                         progress_.transfer(), http_);
    EXPECT_FALSE(f.http.succeeded);
  }
  // One connection from the first document, and one each for the refused document, download and
  // range request. Fewer would mean that a verified connection was reused.
  EXPECT_EQ(4, good.connections());
  {
    EnvVar ssl("SSL_CERT_FILE", ca.c_str());
    EXPECT_TRUE(http_get(good.url("/doc.txt"), body, http_, 20).succeeded);
  }
  // The first connection, still open, serves its own bundle again.
  EXPECT_EQ(4, good.connections());
}

// Documents, downloads and range requests to one server go over one connection, over HTTP and
// HTTPS; a transfer that finds the share taken connects on its own, and leaves it as it was.
TEST_F(HttpTest, OneShareKeepsOneConnectionPerServer) {
  for (const TestServer::Tls tls : {TestServer::Tls::none, TestServer::Tls::good}) {
    TestServer server(root_.path(), tls);
    ASSERT_TRUE(server.running());
    // Plain HTTP needs no certificate, so there the variable is removed.
    EnvVar ssl("SSL_CERT_FILE", tls == TestServer::Tls::good ? server.ca_file().c_str() : nullptr);
    EnvVar curl("CURL_CA_BUNDLE", nullptr);
    http_.connection_share = make_connection_share();
    ASSERT_NE(nullptr, http_.connection_share);
    std::string body;
    ASSERT_TRUE(http_get(server.url("/doc.txt"), body, http_, 20).succeeded);
    ASSERT_TRUE(download(server.url("/data.bin")).succeeded);
    EXPECT_EQ(content_, read_all(dest()));
    // The string has its full size from the start, because the store replaces bytes at their
    // offsets.
    std::string got(2000, '\0');
    const RangeStore store = [&got](uint64_t at, const char* data, size_t n, int&) {
      got.replace(at, n, data, n);
      return true;
    };
    {
      RangeConnection connection;
      // Two halves asked for one after the other over the same RangeConnection; together they must
      // give the whole file.
      for (const ByteRange& range : {ByteRange{0, 1000}, ByteRange{1000, 1000}}) {
        const RangeFetch f = http_get_ranges(connection, server.url("/data.bin"), {range}, 2000,
                                             store, progress_.transfer(), http_);
        EXPECT_TRUE(f.http.succeeded) << f.http.message;
      }
      EXPECT_EQ(content_, got);
      // The document, the download and both range requests have used one connection so far.
      EXPECT_EQ(1, server.connections());
      // The range connection holds the share for its life: this document goes on its own.
      ASSERT_TRUE(http_get(server.url("/doc.txt"), body, http_, 20).succeeded);
      EXPECT_EQ(2, server.connections());
    }
    // The range connection is gone and has released the share, so this document finds the first
    // connection again and the count stays at 2.
    ASSERT_TRUE(http_get(server.url("/doc.txt"), body, http_, 20).succeeded);
    EXPECT_EQ(2, server.connections()) << (tls == TestServer::Tls::good ? "https" : "http");
  }
}

TEST_F(HttpTest, DownloadTruncatesOrAppendsFromTheOffset) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());

  // The old file is longer than the new one, so a missing truncation would leave its tail behind.
  write_all(dest(), std::string(5000, 'x'));
  HttpResult fresh = download(server.url("/data.bin"));
  ASSERT_TRUE(fresh.succeeded) << fresh.message;
  EXPECT_EQ(200, fresh.http_status);
  EXPECT_EQ(content_, read_all(dest()));

  // The stall keeps the body back so the offset is visible before any byte arrives.
  write_all(dest(), content_.substr(0, 700));
  progress_.downloaded = 0;
  progress_.total = 0;
  HttpResult resumed;
  std::thread worker([&] { resumed = download(server.url("/f/stall=2/data.bin"), 700); });
  EXPECT_TRUE(wait_until([&] { return progress_.downloaded.load() != 0; }));
  // The counter starts at the offset, so a resumed download shows 700 of 2000 and not 0.
  EXPECT_EQ(700u, progress_.downloaded.load());
  worker.join();
  ASSERT_TRUE(resumed.succeeded) << resumed.message;
  EXPECT_EQ(206, resumed.http_status);
  EXPECT_EQ(content_, read_all(dest()));
  EXPECT_EQ(2000u, progress_.downloaded.load());
  EXPECT_EQ(2000u, progress_.total.load());
  json requests = requests_of(server);
  // The range is left open at its end: it asks for everything from byte 700.
  EXPECT_EQ("bytes=700-", requests.back()["headers"].value("Range", ""));
}

TEST_F(HttpTest, RefusedResumeIsReported) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  write_all(dest(), content_.substr(0, 700));
  // This server ignores the range request. Appending a whole file to the 700 bytes would spoil
  // them, so range_error reports it to the caller.
  HttpResult ignored = download(server.url("/f/norange/data.bin"), 700);
  EXPECT_TRUE(ignored.range_error);
  EXPECT_FALSE(ignored.succeeded || ignored.aborted);
  EXPECT_FALSE(ignored.message.empty());

  write_all(dest(), content_);
  // The offset equals the file's size, so there is no byte left to ask for. The server answers 416
  // and the finished file stays as it is.
  HttpResult past_end = download(server.url("/data.bin"), 2000);
  EXPECT_FALSE(past_end.succeeded);
  EXPECT_EQ(416, past_end.http_status);
  EXPECT_EQ(content_, read_all(dest()));
}

// `total` is the resume offset plus the announced length, or what the caller set when the
// server announces none; a length near the largest curl_off_t must not overflow the sum.
TEST_F(HttpTest, TotalFollowsTheAnnouncedLength) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  // Adding 700 to this overflows a signed 64-bit number but fits an unsigned one, which is what
  // the last case expects.
  const uint64_t huge = INT64_MAX;
  const struct {
    std::string path;
    uint64_t offset;
    bool ok;
    uint64_t total;
  } cases[] = {
      {"/f/nolength/data.bin", 0, true, 12345},
      {"/f/nolength/data.bin", 700, true, 12345},
      {"/f/length=" + std::to_string(huge) + "/data.bin", 700, false, 700 + huge},
  };
  for (const auto& c : cases) {
    write_all(dest(), content_.substr(0, c.offset));
    // A value the server does not send shows whether total was left alone: with no length
    // announced, 12345 must still be there.
    progress_.total = 12345;
    HttpResult got = download(server.url(c.path), c.offset);
    EXPECT_EQ(c.ok, got.succeeded) << c.path << ": " << got.message;
    EXPECT_EQ(c.total, progress_.total.load()) << c.path;
    EXPECT_EQ(2000u, progress_.downloaded.load()) << c.path;
    EXPECT_EQ(content_, read_all(dest())) << c.path;
  }
}

TEST_F(HttpTest, CancelAbortsAndKeepsTheBytes) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  HttpResult got;
  // The server sends this body slowly, so that the cancel arrives well before all 40000 bytes
  // have.
  std::thread worker([&] { got = download(server.url("/f/rate=4000/big.bin")); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (progress_.downloaded.load() < 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  progress_.cancel = true;
  worker.join();
  EXPECT_TRUE(got.aborted) << got.message;
  EXPECT_FALSE(got.succeeded || got.range_error);
  EXPECT_FALSE(got.message.empty());
  std::string kept = read_all(dest());
  // At least the bytes counted before the cancel are in the file, and the check below shows that
  // they are an unbroken beginning, fit to be resumed.
  EXPECT_GE(kept.size(), 1000u);
  EXPECT_LT(kept.size(), 40000u);
  EXPECT_EQ(pattern_bytes(40000).substr(0, kept.size()), kept);
}

TEST_F(HttpTest, BrokenTransfersKeepWhatArrived) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  HttpResult got = download(server.url("/f/drop=300/data.bin"));
  EXPECT_FALSE(got.succeeded);
  EXPECT_FALSE(got.message.empty());
  // The 300 bytes sent before the connection broke stay in the file, where a later download can go
  // on from them.
  EXPECT_EQ(content_.substr(0, 300), read_all(dest()));
}

TEST_F(HttpTest, UnwritableDestinationFails) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  // /dev/full takes a small body into the stream buffer and fails when it is flushed at the
  // end, which the sink's owner names; one larger than the buffer fails in the middle of the
  // transfer with libcurl's write error.
  write_all(root_.path() / "large.bin", pattern_bytes(3 << 20));
  const struct {
    const char* path;
    bool on_close;
  } cases[] = {{"/doc.txt", true}, {"/large.bin", false}};
  for (const auto& c : cases) {
    // The sink is opened here because download() writes to a regular file, which would not run out
    // of space.
    FileDest out("/dev/full", false);
    HttpResult full = http_download(server.url(c.path), out.sink, 0, progress_.transfer(), http_);
    EXPECT_FALSE(full.succeeded) << c.path;
    EXPECT_FALSE(full.aborted) << c.path;
    EXPECT_EQ(200, full.http_status);
    // The system's own error code comes through, so the caller can tell a full disk from a network
    // failure.
    EXPECT_EQ(ENOSPC, full.write_error) << c.path;
    EXPECT_EQ(c.on_close, full.message.empty()) << full.message;
  }
}

TEST_F(HttpTest, DocumentBodyIsCapped) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  std::string body;
  // This answer does not end by itself; without a limit the string would grow as long as the
  // server sends.
  HttpResult got = http_get(server.url("/f/endless/doc.txt"), body, http_, 20);
  EXPECT_FALSE(got.succeeded);
  EXPECT_EQ("response body exceeds 64 MiB", got.message);
  EXPECT_LE(body.size(), size_t{64} << 20);
}

TEST_F(HttpTest, DownloadNeverExceedsTheExpectedSize) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  // max_size counts from the start of the file, so with 700 bytes on disk and a limit of 1000 at
  // most 300 more are taken. An announced length that is too large is refused before a byte is
  // written. With no length the bytes up to the limit are kept.
  const struct {
    std::string path;
    uint64_t offset;
    uint64_t max_size;
    bool ok;
    std::string kept;
  } cases[] = {
      {"/data.bin", 0, 2000, true, content_},
      {"/data.bin", 700, 2000, true, content_},
      {"/data.bin", 0, 1000, false, ""},
      {"/f/nolength/data.bin", 0, 1000, false, content_.substr(0, 1000)},
      {"/f/nolength/data.bin", 700, 1000, false, content_.substr(0, 1000)},
      {"/f/nolength/big.bin", 0, 20000, false, pattern_bytes(40000).substr(0, 20000)},
  };
  for (const auto& c : cases) {
    write_all(dest(), content_.substr(0, c.offset));
    HttpResult got = download(server.url(c.path), c.offset, c.max_size);
    EXPECT_EQ(c.ok, got.succeeded) << c.path << " " << c.offset << ": " << got.message;
    if (c.ok) {
      EXPECT_EQ(c.kept, read_all(dest())) << c.path;
      continue;
    }
    EXPECT_NE(std::string::npos, got.message.find("server sent more than the expected"))
        << got.message;
    EXPECT_EQ(c.kept, read_all(dest())) << c.path << " " << c.offset;
  }
}

}  // namespace

// What a failed download says about itself decides whether it is tried again.
TEST_F(HttpTest, FailuresSayWhatKindTheyAre) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  // One second without data counts as a stall here, well under the ten the server holds the body
  // back.
  http_.stall_seconds = 1;
  // A connection broken off in the middle is a reset, while an orderly end before the announced
  // 5000 bytes is cut_short. A retry_after of -1 means that the server sent no usable wait, as
  // with "soon". Too many redirects keep the status of the last answer, 302.
  const struct {
    std::string url;
    TransferFailure failure;
    int64_t status;
    long retry_after;
  } cases[] = {
      {closed_port_url("/data.bin"), TransferFailure::refused, 0, -1},
      {server.url("/f/drop=300/data.bin"), TransferFailure::reset, 200, -1},
      {server.url("/f/length=5000/data.bin"), TransferFailure::cut_short, 200, -1},
      {server.url("/f/stall_at=100,stall=10/data.bin"), TransferFailure::stalled, 200, -1},
      {server.url("/f/status=503,retry-after=7/data.bin"), TransferFailure::http_error, 503, 7},
      {server.url("/f/status=429,retry-after=soon/data.bin"), TransferFailure::http_error, 429, -1},
      {server.url("/missing.bin"), TransferFailure::http_error, 404, -1},
      {server.url("/f/redirect=9/data.bin"), TransferFailure::other, 302, -1},
  };
  for (const auto& c : cases) {
    const HttpResult got = download(c.url);
    EXPECT_FALSE(got.succeeded) << c.url;
    EXPECT_EQ(c.failure, got.failure) << c.url << ": " << got.message;
    EXPECT_EQ(c.status, got.http_status) << c.url;
    EXPECT_EQ(c.retry_after, got.retry_after_seconds) << c.url;
  }
}

TEST_F(HttpTest, RetryAfterAsADateCountsFromNow) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  char date[64];
  const time_t in_a_minute = time(nullptr) + 60;
  tm parts{};
  gmtime_r(&in_a_minute, &parts);
  // The date goes into a URL path, so its comma and spaces are written as percent codes; the
  // doubled percent signs make strftime print one.
  strftime(date, sizeof date, "%a%%2C%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", &parts);
  const HttpResult got =
      download(server.url(std::string("/f/status=503,retry-after=") + date + "/data.bin"));
  EXPECT_EQ(TransferFailure::http_error, got.failure);
  // The clock runs on between building the date and reading the answer, so the wait may come out a
  // few seconds below 60 but not above it.
  EXPECT_GE(got.retry_after_seconds, 55);
  EXPECT_LE(got.retry_after_seconds, 60);
}

TEST_F(HttpTest, NetrcCredentialsGoToTheirHostOnly) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  // The server knows the password by its SHA-256 ("pw").
  const std::string guarded = server.url(
      "/f/auth=u:30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4/doc.txt");
  // An entry with an empty name serves hosts that have none of their own. In the fourth case the
  // host's own entry wins although its password is wrong, so the request fails instead of trying
  // the next entry.
  const struct {
    std::vector<NetrcMachine> netrc;
    bool succeeded;
  } cases[] = {
      {{{"127.0.0.1", "u", "pw"}}, true},
      {{{"", "u", "pw"}}, true},
      {{{"elsewhere", "u", "pw"}}, false},
      {{{"127.0.0.1", "u", "wrong"}, {"", "u", "pw"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    http_.netrc = c.netrc;
    std::string body;
    const HttpResult got = http_get(guarded, body, http_, 20);
    EXPECT_EQ(c.succeeded, got.succeeded) << got.message;
    EXPECT_EQ(c.succeeded ? 200 : 401, got.http_status);
  }
}

TEST_F(HttpTest, TraceShowsRequestsAndStatusesWithoutCredentials) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  std::vector<std::string> lines;
  // The callback refers to a local vector while http_ belongs to the fixture, so no transfer may
  // use http_ after this test body ends.
  http_.trace = [&lines](const std::string& line) { lines.push_back(line); };
  std::string url = server.url("/data.bin");
  // The user and password are put in front of the host, where a URL may carry them.
  url.replace(url.find("://"), 3, "://u:pw@");
  const HttpResult got = download(url, 1000);
  ASSERT_TRUE(got.succeeded) << got.message;
  const std::vector<std::string> want = {"> GET /data.bin HTTP/1.1", "> Authorization: Basic ****",
                                         "> Range: bytes=1000-", "< HTTP/1.1 206 Partial Content"};
  // The whole list is compared, so a further line, or one that shows the password, would fail the
  // test.
  EXPECT_EQ(want, lines);
}

// An answer followed by bytes past its announced length leaves them on the kept connection, where
// the next request reads them; that request goes once more over a new connection. A refused
// connection is no kept one and is not sent again.
TEST_F(HttpTest, NoAnswerOnAKeptConnectionIsSentOnceMoreOverANewOne) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  std::vector<std::string> lines;
  http_.trace = [&lines](const std::string& line) { lines.push_back(line); };
  http_.connection_share = make_connection_share();
  const std::string resent = "* no answer over the kept connection; sending again on a new one";
  std::string body;
  ASSERT_TRUE(http_get(server.url("/doc.txt"), body, http_, 20).succeeded);
  // The server reads the next request on the kept connection and hangs up without an answer.
  HttpResult got = http_get(server.url("/f/hangup,times=1/doc.txt"), body, http_, 20);
  EXPECT_TRUE(got.succeeded) << got.message;
  EXPECT_EQ("hello\n", body);
  // The exact line is counted: one resend, so the retry does not repeat itself.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), resent));
  EXPECT_EQ(2, server.connections());
  // The server saw the first document, the request it hung up on, and that request again on the
  // new connection.
  EXPECT_EQ(3u, requests_of(server).size());

  // Bytes past an earlier answer are no answer to the next request. Whether they are seen before
  // the connection is taken again (a new one, no resend) or only after (a resend) is the kernel's
  // timing: either way the request gets its own answer.
  lines.clear();
  server.clear_requests();
  http_.connection_share = make_connection_share();
  ASSERT_TRUE(http_get(server.url("/f/extra=100000/doc.txt"), body, http_, 20).succeeded);
  EXPECT_EQ("hello\n", body);
  EXPECT_TRUE(wait_until([&] {
    const json requests = requests_of(server);
    // 100006 bytes are the six of "hello\n" and the 100000 extra ones. Waiting for them makes sure
    // that they were sent before the connection is taken up again.
    return requests.size() == 1 && requests[0]["sent"] == 100006;
  }));
  got = http_get(server.url("/doc.txt"), body, http_, 20);
  EXPECT_TRUE(got.succeeded) << got.message;
  EXPECT_EQ("hello\n", body);
  // At most one resend, since both timings are allowed.
  EXPECT_GE(1, std::count(lines.begin(), lines.end(), resent));
  EXPECT_EQ(2, server.connections());
  EXPECT_EQ(2u, requests_of(server).size());

  lines.clear();
  const HttpResult refused = http_get(closed_port_url("/doc.txt"), body, http_, 20);
  EXPECT_EQ(TransferFailure::refused, refused.failure) << refused.message;
  EXPECT_EQ(0, std::count(lines.begin(), lines.end(), resent));
}

TEST_F(HttpTest, TraceShowsRangeRequestsAsWholeDownloads) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  std::vector<std::string> lines;
  http_.trace = [&lines](const std::string& line) { lines.push_back(line); };
  // The server knows the password by its SHA-256 ("pw").
  const std::string path =
      "/f/multipart,auth=u:30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4/"
      "data.bin";
  std::string url = server.url(path);
  url.replace(url.find("://"), 3, "://u:pw@");
  const RangeStore store = [](uint64_t, const char*, size_t, int&) { return true; };
  RangeConnection connection;
  // The kept handle starts each request afresh: the second is traced as the first.
  for (int i = 0; i < 2; ++i) {
    // Both ranges go out in a single Range header. An offset of 500 with length 100 becomes
    // "500-599", because the header counts its last byte in.
    const RangeFetch f = http_get_ranges(connection, url, {{0, 100}, {500, 100}}, 2000, store,
                                         progress_.transfer(), http_);
    ASSERT_TRUE(f.http.succeeded) << f.http.message;
  }
  const std::vector<std::string> once = {
      "> GET " + path + " HTTP/1.1", "> Authorization: Basic ****", "> Range: bytes=0-99,500-599",
      "< HTTP/1.1 206 Partial Content"};
  // Two requests must give the same four lines twice, with nothing carried over from the first to
  // the second.
  std::vector<std::string> want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(want, lines);
}

TEST_F(HttpTest, RateLimitHoldsTheTransferBack) {
  TestServer server(root_.path());
  ASSERT_TRUE(server.running());
  write_all(root_.path() / "quarter.bin", pattern_bytes(256 << 10));
  // The limit is in bytes per second and equals the size of the file, so the transfer should take
  // about one second.
  http_.max_receive_rate = 256 << 10;
  const auto began = std::chrono::steady_clock::now();
  const HttpResult got = download(server.url("/quarter.bin"));
  ASSERT_TRUE(got.succeeded) << got.message;
  // A lower bound only: 256 KiB at 256 KiB/s cannot arrive in much less than a second.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  EXPECT_EQ(pattern_bytes(256 << 10), read_all(dest()));
}
