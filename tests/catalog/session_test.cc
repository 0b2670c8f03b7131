/*
 * Runs Session against a local test server and temporary directories to check how an index is
 * fetched, judged, cached and loaded back. A document that passes replaces both the session's
 * index and the cache; a failed refresh leaves the cache alone and fills the session's index from
 * it. The same work can be done in two steps, download_index and then apply_index. The cache keeps
 * the bytes as they were served, so the URL rules are applied again on loading. With keys set, the
 * signature and its signing time also decide whether a document is taken.
 */
#include "catalog/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/minisign.h"
#include "catalog/index_cache.h"
#include "net/http.h"
#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> ids_of(const ImageIndex& index) {
  std::vector<std::string> ids;
  for (const auto& e : index.images) ids.push_back(e.id);
  return ids;
}

// The leading :: is needed: this function hides the global helper of the same name, and a plain
// call would find only this one, which takes no path.
std::string closed_port_url() { return ::closed_port_url("/index.json"); }

HttpOptions http_for(const std::string& app_version) {
  HttpOptions http;
  http.user_agent = "wrenhollow-emulator-launcher/" + app_version;
  return http;
}

// These ids appear in no served document, so a test that finds them knows the index came from the
// cache.
const char kCachedDoc[] =
    R"({"images": [{"id": "cached1", "url": "http://h/c1"}, {"id": "cached2", "url": "http://h/c2"}],
        "latest_release": "cached2"})";

TEST(Session, ConstructionKeepsItsSettingsAndHasNoIndex) {
  HttpOptions http = http_for("2.0 beta");
  http.ca_bundle = "/etc/ca.pem";
  // The state directory does not exist, yet index_error stays empty: the constructor only takes
  // its settings, and the index comes with a later load or refresh.
  const Session session("/nonexistent/state", "", http);
  EXPECT_EQ("wrenhollow-emulator-launcher/2.0 beta", session.http.user_agent);
  EXPECT_EQ("/etc/ca.pem", session.http.ca_bundle);
  EXPECT_EQ(fs::path("/nonexistent/state"), session.state_dir);
  EXPECT_EQ("", session.index_url);
  EXPECT_TRUE(session.index.images.empty());
  EXPECT_FALSE(session.index_online);
  EXPECT_EQ("", session.index_error);
}

class RefreshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http(); }

  // A fatal failure here makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  void serve(const std::string& name, const std::string& body) {
    write_test_file(served_.path() / name, body);
  }
  fs::path cache() const { return index_cache_path(state_.path()); }
  Session session_for(const std::string& url) const {
    return Session(state_.path(), url, http_for("0.1.0"));
  }

  // Declaration order matters: server_ is built from served_.path(), so served_ has to come first.
  // Destruction runs in reverse, so the server goes before the directory it serves.
  ScopedTempDir state_;
  ScopedTempDir served_;
  TestServer server_{served_.path()};
};

TEST_F(RefreshTest, SuccessKeepsExactBytesAndClearsError) {
  // The odd spacing, the CRLF and the number 2.50 would hardly survive if the document were parsed
  // and written out again, so comparing it with the cache file shows that the received bytes
  // themselves are stored.
  const std::string body =
      "  {\r\n\t\"unknown\": {\"nested\": [1, 2.50, \"caf\xc3\xa9\"]},\n"
      "  \"images\" : [ {\"id\":\"a\",\"url\":\"http://h/a\",\"size\":1e2},\n"
      "   {\"id\":\"b\",\"url\":\"http://h/b\"} ],\n"
      "  \"latest_release\":\"b\"   }\n\n";
  serve("index.json", body);
  Session session(state_.path(), server_.url("/index.json"), http_for("9.9"));
  session.index_error = "stale";
  session.refresh_index();
  EXPECT_TRUE(session.index_online);
  EXPECT_EQ("", session.index_error);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), ids_of(session.index));
  EXPECT_EQ("b", session.index.latest_release);
  EXPECT_EQ(body, read_test_file(cache()));
  EXPECT_NE(std::string::npos, server_.requests_json().find("wrenhollow-emulator-launcher/9.9"));
}

TEST_F(RefreshTest, FailuresFallBackToCache) {
  serve("array.json", R"([{"images": []}])");
  serve("nolist.json", R"({"image": []})");
  serve("garbage.json", "not json at all");
  const struct {
    const char* name;
    std::string url;
    std::string error;  // exact, or a fragment when `exact` is false
    bool exact;
  } cases[] = {
      {"empty url", "", "no index URL configured", true},
      {"http 404", server_.url("/missing.json"), "404", false},
      {"closed port", closed_port_url(), "", false},
      {"json array", server_.url("/array.json"), "index is not valid JSON", true},
      {"not json", server_.url("/garbage.json"), "index is not valid JSON", true},
      {"no image list", server_.url("/nolist.json"), "index has no image list", true},
  };
  for (const auto& c : cases) {
    write_test_file(cache(), kCachedDoc);
    Session session = session_for(c.url);
    // The session starts as if an earlier refresh had worked, so each row also shows that a
    // failure turns index_online off and that "fresh" gives way to the cached entries.
    session.index_online = true;
    session.index.images.push_back(IndexEntry{"fresh", "", "fresh", "", "u", "", 0});
    session.refresh_index();
    EXPECT_FALSE(session.index_online) << c.name;
    if (c.exact) {
      EXPECT_EQ(c.error, session.index_error) << c.name;
    } else {
      EXPECT_NE("", session.index_error) << c.name;
      // The closed-port row has an empty fragment, which find() matches in any string; for that
      // row only the check above counts.
      EXPECT_NE(std::string::npos, session.index_error.find(c.error)) << session.index_error;
    }
    EXPECT_EQ((std::vector<std::string>{"cached1", "cached2"}), ids_of(session.index)) << c.name;
    EXPECT_EQ("cached2", session.index.latest_release) << c.name;
    EXPECT_EQ(kCachedDoc, read_test_file(cache())) << c.name;
  }
}

TEST_F(RefreshTest, FailedRefreshAfterSuccessUsesCacheAndLaterSuccessClearsError) {
  const std::string doc = R"({"images": [{"id": "a", "url": "http://h/a"}]})";
  serve("index.json", doc);
  Session session = session_for(server_.url("/index.json"));
  session.refresh_index();
  ASSERT_TRUE(session.index_online);

  fs::remove(served_.path() / "index.json");
  session.refresh_index();
  EXPECT_FALSE(session.index_online);
  EXPECT_NE("", session.index_error);
  EXPECT_EQ((std::vector<std::string>{"a"}), ids_of(session.index));

  serve("index.json", doc);
  session.refresh_index();
  EXPECT_TRUE(session.index_online);
  EXPECT_EQ("", session.index_error);
}

TEST_F(RefreshTest, UnusableCacheLoadsEmptyAndKeepsError) {
  const struct {
    const char* name;
    const char* content;  // null: no cache file
  } cases[] = {
      {"missing", nullptr},
      {"garbage", "\x01garbage{"},
      {"array", "[]"},
      {"no list", "{}"},
  };
  for (const auto& c : cases) {
    fs::remove(cache());
    if (c.content) write_test_file(cache(), c.content);
    Session session = session_for(closed_port_url());
    // Loading replaces what the session holds even when the cache is unusable, so old entries do
    // not survive. It sets index_online to false but leaves index_error alone, which lets the
    // reason for a failed refresh outlive the fallback to the cache.
    session.index = ImageIndex{{IndexEntry{"x", "", "x", "", "u", "", 0}}, "x"};
    session.index_online = true;
    session.index_error = "earlier";
    session.load_cached_index();
    EXPECT_FALSE(session.index_online) << c.name;
    EXPECT_EQ("earlier", session.index_error) << c.name;
    EXPECT_TRUE(session.index.images.empty()) << c.name;
    EXPECT_EQ("", session.index.latest_release) << c.name;

    session.refresh_index();
    EXPECT_TRUE(session.index.images.empty()) << c.name;
    EXPECT_NE("", session.index_error) << c.name;
    EXPECT_NE("earlier", session.index_error) << c.name;
  }
}

TEST_F(RefreshTest, EmptyImageListIsSuccessAndOverwritesCache) {
  // An empty list is a valid answer and not a failure, so the two cached entries must not come
  // back and the cache file is overwritten.
  write_test_file(cache(), kCachedDoc);
  const std::string doc = "{\"images\": []}\n";
  serve("index.json", doc);
  Session session = session_for(server_.url("/index.json"));
  session.refresh_index();
  EXPECT_TRUE(session.index_online);
  EXPECT_EQ("", session.index_error);
  EXPECT_TRUE(session.index.images.empty());
  EXPECT_EQ(doc, read_test_file(cache()));
}

TEST_F(RefreshTest, AdoptsLegacyImagePublishedUnderItsChecksum) {
  // Adoption goes by the recorded checksum, not by hashing the image: "image bytes" does not hash
  // to 64 times c. The entry "other" comes first with a different sha256 and must be passed over;
  // the match moves the image from the directory for "legacy" to the one for "pub".
  const std::string digest(64, 'c');
  write_test_file(base_image_path(state_.path(), "legacy"), "image bytes");
  write_test_file(checksum_path(state_.path(), "legacy"), digest + "  base.qcow2\n");
  serve("index.json", R"({"images": [{"id": "other", "url": "http://h/o", "sha256": "x"},
                                     {"id": "pub", "url": "http://h/p", "sha256": ")" +
                          digest + R"("}]})");
  Session session = session_for(server_.url("/index.json"));
  session.refresh_index();
  ASSERT_TRUE(session.index_online);
  EXPECT_TRUE(ImageDir(state_.path(), "pub").inspect().installed);
  EXPECT_FALSE(fs::exists(image_dir(state_.path(), "legacy")));
}

// The fetch step may run on a worker thread, so every write but its own temporary waits for the
// apply step.
TEST_F(RefreshTest, FetchWritesOnlyItsTemporaryAndApplyWritesCacheAndAdopts) {
  const std::string digest(64, 'c');
  write_test_file(base_image_path(state_.path(), "legacy"), "image bytes");
  write_test_file(checksum_path(state_.path(), "legacy"), digest + "  base.qcow2\n");
  const std::string doc =
      R"({"images": [{"id": "pub", "url": "http://h/p", "sha256": ")" + digest + R"("}]})";
  serve("index.json", doc);
  Session session = session_for(server_.url("/index.json"));
  // After this call the document exists only in the temporary that `fetched.body` names; the
  // session's index is still empty and the legacy image is still in its old place.
  IndexFetch fetched = session.download_index();
  ASSERT_TRUE(fetched.ok) << fetched.error;
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(doc, read_test_file(fetched.body.path()));
  EXPECT_TRUE(ImageDir(state_.path(), "legacy").inspect().installed);
  EXPECT_TRUE(session.index.images.empty());

  // The result is handed over by move and not used again. Applying it must also leave nothing at
  // index_download_path.
  session.apply_index(std::move(fetched));
  EXPECT_TRUE(session.index_online);
  EXPECT_EQ(doc, read_test_file(cache()));
  EXPECT_FALSE(fs::exists(index_download_path(state_.path())));
  EXPECT_TRUE(ImageDir(state_.path(), "pub").inspect().installed);
  EXPECT_FALSE(fs::exists(image_dir(state_.path(), "legacy")));
}

// A document fetched from a server must not point the launcher at local files; a local index may.
TEST_F(RefreshTest, FileImageUrlsOnlyFromFileIndex) {
  const std::string doc = R"({"images": [
      {"id": "a", "url": "http://h/a"},
      {"id": "b", "url": "file:///etc/passwd"},
      {"id": "c", "url": "FILE:/etc/passwd"},
      {"id": "d", "url": "https://h/file:///d"}],
      "latest_release": "b"})";
  serve("index.json", doc);
  const fs::path local_index = served_.path() / "index.json";
  // "d" is kept for every index because "file:" is only part of its path; its scheme is https.
  // When "b" is dropped, latest_release, which names it, becomes empty.
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> ids;
    const char* latest;
  } cases[] = {
      {"http index", server_.url("/index.json"), {"a", "d"}, ""},
      {"file index", "file://" + local_index.string(), {"a", "b", "c", "d"}, "b"},
      {"upper-case file index", "FILE://" + local_index.string(), {"a", "b", "c", "d"}, "b"},
  };
  for (const auto& c : cases) {
    fs::remove(cache());
    Session session = session_for(c.url);
    session.refresh_index();
    ASSERT_TRUE(session.index_online) << c.name << ": " << session.index_error;
    EXPECT_EQ(c.ids, ids_of(session.index)) << c.name;
    EXPECT_EQ(c.latest, session.index.latest_release) << c.name;
    // The cache holds all four entries even for the http index, so load_cached_index has to filter
    // by the index URL each time. Taking the cache as already filtered would let "b" and "c" back
    // in.
    EXPECT_EQ(doc, read_test_file(cache())) << c.name;

    session.load_cached_index();
    EXPECT_EQ(c.ids, ids_of(session.index)) << c.name << " from cache";
    EXPECT_EQ(c.latest, session.index.latest_release) << c.name << " from cache";
  }

  // A cache written from a local index is filtered again once the index URL is remote.
  Session remote = session_for(server_.url("/missing.json"));
  remote.refresh_index();
  EXPECT_FALSE(remote.index_online);
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), ids_of(remote.index));
  // With no URL configured the origin of the cache is unknown, and it is filtered like a remote
  // one.
  Session unconfigured = session_for("");
  unconfigured.load_cached_index();
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), ids_of(unconfigured.index));
}

}  // namespace

namespace {

// Made by tests/support/make_minisign_fixtures.sh with the real minisign tool: "index.json"
// signed by key "a", and by key "b" a minute later ("by_b").
const fs::path kSigned = fs::path(WRENHOLLOW_TEST_SUPPORT_DIR) / "minisign";

std::vector<MinisignKey> fixture_keys() {
  std::vector<MinisignKey> keys(2);
  std::string error;
  EXPECT_TRUE(parse_public_key(read_test_file(kSigned / "a.pub"), keys[0], error));
  EXPECT_TRUE(parse_public_key(read_test_file(kSigned / "b.pub"), keys[1], error));
  return keys;
}

}  // namespace

// The body and signature the cache holds; the body's path in `body_path`.
std::pair<std::string, std::string> cached_pair(const fs::path& state_dir, fs::path& body_path) {
  // The caller has to close the returned descriptor. The path is read from /proc, which works only
  // while the descriptor is open, hence before the close. Without a cache the result is two empty
  // strings and body_path keeps its old value.
  const CachedIndexFile file = open_index_cache(state_dir);
  if (file.fd < 0) return {};
  body_path = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd));
  ::close(file.fd);
  return {read_test_file(body_path), file.signature};
}

TEST_F(RefreshTest, SignedRefreshKeepsThePairAndRefusesAnEarlierSigningTime) {
  const std::string body = read_test_file(kSigned / "index.json");
  serve("index.json", body);
  serve("index.json.minisig", read_test_file(kSigned / "by_b.minisig"));
  Session session = session_for(server_.url("/index.json"));
  // Both keys are set, so when the signature by "a" is refused later, the cause is its earlier
  // signing time and not an unknown key.
  session.trust_keys = fixture_keys();
  session.refresh_index();
  ASSERT_TRUE(session.index_online) << session.index_error;
  const std::string later = read_test_file(kSigned / "by_b.minisig");
  fs::path body_path;
  EXPECT_EQ(std::make_pair(body, later), cached_pair(state_.path(), body_path));
  EXPECT_EQ(later, read_cached_signature(state_.path()));

  // The same bytes signed a minute earlier: a replay of an older index.
  serve("index.json.minisig", read_test_file(kSigned / "index.json.minisig"));
  session.refresh_index();
  EXPECT_FALSE(session.index_online);
  EXPECT_EQ("index is older than the one already seen", session.index_error);
  EXPECT_TRUE(session.index_distrusted);
  EXPECT_EQ(std::make_pair(body, later), cached_pair(state_.path(), body_path));
  ASSERT_EQ(1u, session.index.images.size());
  EXPECT_TRUE(session.index.images[0].from_signed_index);

  // A cache whose bytes no longer match its signature is no cache.
  write_test_file(body_path, body + " ");
  // The added space leaves the JSON valid, so only the signature check can reject the file.
  session.load_cached_index();
  EXPECT_TRUE(session.index.images.empty());
}

TEST_F(RefreshTest, SignedAndUnsignedRefreshesEachLeaveTheOneCache) {
  const std::string body = read_test_file(kSigned / "index.json");
  serve("index.json", body);
  serve("index.json.minisig", read_test_file(kSigned / "index.json.minisig"));
  Session signed_run = session_for(server_.url("/index.json"));
  signed_run.trust_keys = fixture_keys();
  // ASSERT_TRUE returns from the lambda alone, so a failed refresh is recorded and the test goes
  // on with the steps after it.
  const auto refresh_online = [](Session& session) {
    session.refresh_index();
    ASSERT_TRUE(session.index_online) << session.index_error;
  };
  refresh_online(signed_run);

  // Without keys the index is taken unsigned: it becomes "index.json", and the signed pair goes,
  // so that no later read takes the older pair for the cache.
  const std::string unsigned_body = R"({"images": [{"id": "plain", "url": "http://h/p"}]})";
  serve("index.json", unsigned_body);
  Session unsigned_run = session_for(server_.url("/index.json"));
  refresh_online(unsigned_run);
  fs::path body_path;
  EXPECT_EQ(std::make_pair(unsigned_body, std::string()), cached_pair(state_.path(), body_path));
  EXPECT_EQ(cache(), body_path);
  unsigned_run.load_cached_index();
  EXPECT_EQ(std::vector<std::string>{"plain"}, ids_of(unsigned_run.index));

  // Signed again: the pair is the cache, "index.json" is gone.
  serve("index.json", body);
  // The signature served is still the one from the start, with the same signing time as the one
  // already accepted. Only an earlier time is refused, so this refresh passes.
  refresh_online(signed_run);
  EXPECT_EQ(body, cached_pair(state_.path(), body_path).first);
  EXPECT_FALSE(fs::exists(cache()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state_.path())) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared. Exactly two
  // may remain, so a leftover temporary or an old body would show up here.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ(body_path.filename(), names[1]);
  EXPECT_EQ("signed-index", names[0]);
}
