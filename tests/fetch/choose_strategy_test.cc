#include "fetch/choose_strategy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "fetch/fetch_image.h"
#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One server plays both parts: the origin publishes "/img", the mirror serves "/m/img".
class MirrorDownload : public ::testing::Test {
 protected:
  MirrorDownload() : server(root()) {}
  fs::path root() {
    write_test_file(tmp.path() / "www" / ".keep", "");
    return tmp.path() / "www";
  }
  void SetUp() override {
    ASSERT_TRUE(server.running());
    write_test_file(tmp.path() / "www" / "img", bytes);
    write_test_file(tmp.path() / "www" / "img.sha256", digest_of(bytes) + "  img\n");
  }

  IndexEntry entry() const {
    IndexEntry e;
    e.id = "alpha";
    e.label = "Alpha";
    e.url = server.url("/img");
    e.sha256 = digest_of(bytes);
    e.size = bytes.size();
    return e;
  }

  std::vector<std::pair<std::string, std::string>> requests() const {
    return server.paths_and_ranges();
  }

  ScopedTempDir tmp;
  fs::path state = tmp.path() / "state";
  const std::string bytes = test_bytes(200000, 3);
  TestServer server;
};

using Requests = std::vector<std::pair<std::string, std::string>>;

// One case per way a mirror can answer; the digest always comes from the origin.
TEST_F(MirrorDownload, OutcomeTable) {
  const fs::path www = tmp.path() / "www";
  const std::string altered = test_bytes(bytes.size(), 4);
  const std::string down = "http://user:secret@127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string part = partial_path(state, "alpha").string();
  struct Case {
    const char* name;
    std::string to;  // the mirror of server.url("/")
    std::function<void()> prepare;
    FetchCode code;
    std::string message;  // how the message ends
    std::string notice;
    Requests requests;
  };
  const Case cases[] = {
      {"mirror serves the image",
       server.url("/m/"),
       [&] { write_test_file(www / "m" / "img", bytes); },
       FetchCode::done,
       "",
       "",
       {{"/img.sha256", ""}, {"/m/img", ""}}},
      {"mirror answers 404",
       server.url("/m/"),
       [] {},
       FetchCode::done,
       "",
       "mirror " + server.url("/m/img") + " answered 404; falling back to the origin",
       {{"/img.sha256", ""}, {"/m/img", ""}, {"/img", ""}}},
      {"resume through the mirror",
       server.url("/m/"),
       [&] {
         write_test_file(www / "m" / "img", bytes);
         write_test_file(part, bytes.substr(0, 70000));
         write_test_file(part + ".meta", digest_of(bytes) + "\n");
       },
       FetchCode::done,
       "",
       "",
       {{"/img.sha256", ""}, {"/m/img", "bytes=70000-"}}},
      {"resume falls back to the origin",
       server.url("/m/"),
       [&] {
         write_test_file(part, bytes.substr(0, 70000));
         write_test_file(part + ".meta", digest_of(bytes) + "\n");
       },
       FetchCode::done,
       "",
       "mirror " + server.url("/m/img") + " answered 404; falling back to the origin",
       {{"/img.sha256", ""}, {"/m/img", "bytes=70000-"}, {"/img", "bytes=70000-"}}},
      {"mirror serves other bytes and their checksum",
       server.url("/m/"),
       [&] {
         write_test_file(www / "m" / "img", altered);
         write_test_file(www / "m" / "img.sha256", digest_of(altered) + "  img\n");
       },
       FetchCode::checksum_mismatch,
       ", got " + digest_of(altered) + " from mirror " + server.url("/m/img"),
       "",
       {{"/img.sha256", ""}, {"/m/img", ""}}},
      {"mirror fails otherwise",
       server.url("/f/status=503/"),
       [] {},
       FetchCode::network_error,
       " from mirror " + server.url("/f/status=503/img"),
       "",
       {{"/img.sha256", ""}, {"/f/status=503/img", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(state, ec);
    fs::remove_all(www / "m", ec);
    server.clear_requests();
    c.prepare();
    HttpOptions http;
    http.mirrors = {{server.url("/"), c.to}};
    FetchProgress progress;
    const FetchResult r = fetch_image(state, entry(), progress, http);
    EXPECT_EQ(c.code, r.code) << r.message;
    EXPECT_TRUE(ends_with(r.message, c.message)) << r.message;
    if (c.message.empty()) {
      EXPECT_EQ("", r.message);
    }
    EXPECT_EQ(c.notice, r.notice);
    EXPECT_EQ(c.requests, requests());
    if (c.code == FetchCode::done) {
      EXPECT_EQ(bytes, read_test_file(base_image_path(state, "alpha")));
      json meta = json::parse(read_test_file(meta_path(state, "alpha")), nullptr, false, false);
      EXPECT_EQ(server.url("/img"), meta.value("url", ""));
    } else {
      EXPECT_FALSE(ImageDir(state, "alpha").inspect().installed);
    }
    if (c.code == FetchCode::checksum_mismatch) {
      EXPECT_FALSE(fs::exists(part));
    }
  }

  // A mirror that cannot be reached falls back, and its password is never shown.
  fs::remove_all(state);
  server.clear_requests();
  HttpOptions http;
  http.mirrors = {{server.url("/"), down}};
  FetchProgress progress;
  const FetchResult r = fetch_image(state, entry(), progress, http);
  EXPECT_EQ(FetchCode::done, r.code) << r.message;
  const std::string shown = "mirror http://127.0.0.1:" + down.substr(down.rfind(':') + 1) + "img";
  EXPECT_TRUE(starts_with(r.notice, shown + " cannot be reached (")) << r.notice;
  EXPECT_EQ(std::string::npos, r.notice.find("secret")) << r.notice;
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", ""}}), requests());
}

}  // namespace
