/*
 * Runs the window's downloads and refreshes without opening a window and checks the status line
 * they leave. A task is started on the Ui, its worker sets task_done, and then finish_task, called
 * here in place of the frame thread, turns the outcome into the status message. finish_task must
 * wait for task_done. The files come from a local test server over a temporary directory; the last
 * two tests need no server, as no transfer starts in them.
 */
#include "gui/tasks.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/minisign.h"
#include "base/sha256.h"
#include "catalog/session.h"
#include "fetch/delta_update.h"
#include "gui/ui.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

// Runs one download of the window to its end and hands its outcome to the frame thread's step.
void download_in_window(Ui& ui, const CatalogRow& row) {
  start_fetch(ui, row, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The time limit turns a worker that hangs into a failed assertion instead of an endless wait.
  while (!ui.task_done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ui.task_done.load());
  finish_task(ui);
}

}  // namespace

// The origin publishes "/img"; the mirror is "/m/" of the same server.
TEST(WindowDownload, StatusLineShowsTheMirrorFallbackUnlessAnErrorIsShown) {
  // The wrong bytes in the third case have the same length as these, so the digest has to catch
  // them, not the size.
  const std::string bytes(150000, 'q');
  const struct {
    const char* name;
    bool mirror_has_image;
    std::string origin_bytes;
    std::string status;
    bool error;
  } cases[] = {
      {"mirror serves", true, bytes, "Downloaded Alpha.", false},
      {"mirror answers 404", false, bytes,
       "Downloaded Alpha. Mirror <m>img answered 404; falling back to the origin.", false},
      {"404, then the origin sends other bytes", false, std::string(bytes.size(), 'x'),
       "Could not download Alpha: checksum mismatch for the downloaded image: expected " +
           digest_of(bytes) + ", got " + digest_of(std::string(bytes.size(), 'x')) + ".",
       true},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path www = tmp.path() / "www";
    write_test_file(www / "img", c.origin_bytes);
    // The published digest is that of the right bytes even when the origin serves others. The row
    // carries no digest of its own, so this is where the expected one comes from.
    write_test_file(www / "img.sha256", digest_of(bytes) + "  img\n");
    if (c.mirror_has_image) write_test_file(www / "m" / "img", bytes);
    TestServer server(www);
    ASSERT_TRUE(server.running());

    HttpOptions http;
    // The mirror replaces the front part of the URL: "/img" under the server's root is asked for
    // as "/m/img". Without the file written above, that request gets a 404.
    http.mirrors = {{server.url("/"), server.url("/m/")}};
    Session session(tmp.path() / "state", "", http);
    Ui ui(session);
    CatalogRow row;
    row.entry.id = "alpha";
    row.entry.label = "Alpha";
    row.entry.url = server.url("/img");
    row.entry.size = bytes.size();
    download_in_window(ui, row);

    std::string want = c.status;
    const size_t at = want.find("<m>");
    // The server's URL is known only once it runs, so the table holds a mark of three characters
    // that is filled in here.
    if (at != std::string::npos) want.replace(at, 3, server.url("/m/"));
    EXPECT_EQ(ui.status_message, want) << c.name;
    EXPECT_EQ(ui.status_is_error, c.error) << c.name;
  }
}

// While a download waits to try again the status line says why and when, then the outcome.
TEST(WindowDownload, StatusLineTellsOfARetry) {
  const std::string bytes(150000, 'r');
  ScopedTempDir tmp;
  const fs::path www = tmp.path() / "www";
  write_test_file(www / "img", bytes);
  write_test_file(www / "img.sha256", digest_of(bytes) + "  img\n");
  TestServer server(www);
  ASSERT_TRUE(server.running());

  HttpOptions http;
  // Two retries after the first try make three attempts, hence "attempt 2 of 3" below.
  http.retries = 2;
  Session session(tmp.path() / "state", "", http);
  Ui ui(session);
  CatalogRow row;
  row.entry.id = "alpha";
  row.entry.label = "Alpha";
  // The server answers the first request with 503 and a wait of one second; "times=1" lets the
  // second one through.
  row.entry.url = server.url("/f/status=503,retry-after=1,times=1/img");
  row.entry.sha256 = digest_of(bytes);
  row.entry.size = bytes.size();
  start_fetch(ui, row, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  while (!ui.task_done.load() && std::chrono::steady_clock::now() < deadline) {
    // Once a line with "retrying" has been caught it is kept; otherwise the texts of the second
    // attempt would overwrite it before the check. Polling every 5 ms leaves many chances within
    // the one second of waiting.
    if (seen.find("retrying") == std::string::npos) seen = status_line_text(ui);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ui.task_done.load());
  EXPECT_EQ("Alpha: server answered 503; retrying in 1 s (attempt 2 of 3).", seen);
  finish_task(ui);
  EXPECT_EQ("Downloaded Alpha.", status_line_text(ui));
  EXPECT_FALSE(ui.status_is_error);
}

namespace {

// Made by tests/support/make_minisign_fixtures.sh with the real minisign tool.
const fs::path kFixtures = fs::path(WRENHOLLOW_TEST_SUPPORT_DIR) / "minisign";

MinisignKey fixture_key(const std::string& name) {
  MinisignKey key;
  std::string error;
  // A fatal ASSERT cannot be used in a function that returns a value, so a bad key is reported
  // here and the test goes on.
  EXPECT_TRUE(parse_public_key(read_test_file(kFixtures / name), key, error)) << error;
  return key;
}

// The same order as for a download: start, wait for the worker to report, then take its outcome
// over on this thread.
void refresh_in_window(Ui& ui) {
  start_refresh(ui);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ui.task_done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ui.task_done.load());
  finish_task(ui);
}

}  // namespace

// The fixture index is signed by key "a"; "by_b" is the same index signed by key "b".
TEST(WindowRefresh, StatusLineNamesARefusedIndexAndTheCacheStaysInUse) {
  // The status is the beginning of the expected message; an empty one stands for a refresh that is
  // accepted without an error.
  const struct {
    const char* name;
    const char* signature;  // served as "index.json.minisig"; null: none
    std::string status;
  } cases[] = {
      {"signed by the trusted key", "index.json.minisig", ""},
      {"signed by another key", "by_b.minisig",
       "The image list was refused: index signature is not valid: signed by an untrusted key "
       "(key id "},
      {"no signature", nullptr,
       "The image list was refused: index signature is not valid: cannot fetch http"},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path www = tmp.path() / "www";
    write_test_file(www / "index.json", read_test_file(kFixtures / "index.json"));
    if (c.signature)
      write_test_file(www / "index.json.minisig", read_test_file(kFixtures / c.signature));
    TestServer server(www);
    ASSERT_TRUE(server.running());
    const fs::path state = tmp.path() / "state";
    fs::create_directories(state);
    // A cache from an earlier refresh, signed by the trusted key.
    write_test_file(state / "index.json", read_test_file(kFixtures / "index.json"));
    // The cache has to be in place before the session refreshes: it is what remains in use when
    // the served index is refused.
    write_test_file(state / "index.json.minisig", read_test_file(kFixtures / "index.json.minisig"));

    Session session(state, server.url("/index.json"), HttpOptions());
    // Key "a" alone is trusted, so the index signed by "b" is refused although its content is the
    // same.
    session.trust_keys = {fixture_key("a.pub")};
    Ui ui(session);
    refresh_in_window(ui);
    // Only the beginning is compared, because the message goes on with a key id or with a URL
    // whose port belongs to this run's server.
    EXPECT_EQ(ui.status_message.substr(0, c.status.size()), c.status) << c.name;
    EXPECT_EQ(ui.status_is_error, !c.status.empty()) << c.name;
    // index_online tells the served index from the cached one. The checks below hold in both
    // situations: one image, from a signed index.
    EXPECT_EQ(ui.session.index_online, c.status.empty()) << c.name;
    ASSERT_EQ(ui.session.index.images.size(), 1u) << c.name;
    EXPECT_TRUE(ui.session.index.images[0].from_signed_index) << c.name;
  }
}

TEST(WindowDownload, AnExpiredIndexDownloadsNothing) {
  ScopedTempDir tmp;
  Session session(tmp.path() / "state", "", HttpOptions());
  session.index_expired_on = "2001-02-03T04:05:06Z";
  Ui ui(session);
  CatalogRow row;
  row.entry.id = "alpha";
  row.entry.url = "http://127.0.0.1:9/img";
  // The refusal happens inside start_fetch itself: no worker is started, so there is nothing to
  // wait for and finish_task is not called.
  start_fetch(ui, row, true);
  EXPECT_EQ(ui.task, TaskKind::idle);
  EXPECT_FALSE(ui.worker.joinable());
  EXPECT_EQ(ui.status_message,
            "The image index expired on 2001-02-03T04:05:06Z; not downloading from it.");
  EXPECT_TRUE(ui.status_is_error);
}

// What the status line says while a download runs, by what the download reports.
TEST(WindowDownload, StatusLineNamesTheImageAndWhatItsDownloadDoes) {
  // No worker runs here. The test sets the fields a download would report, and each step keeps
  // what the earlier ones set unless it resets it.
  Session session("", "", HttpOptions());
  Ui ui(session);
  ui.task = TaskKind::fetching;
  ui.task_label = "Debian 12";
  ui.progress.phase = FetchPhase::downloading;
  EXPECT_EQ("Downloading Debian 12...", status_line_text(ui));
  ui.progress.delta_planned = true;
  // 19 MiB and 200 KiB of 20 MiB are 95.98%, which is shown cut down to 95%.
  ui.progress.delta_reused = 19 * 1024 * 1024 + 200 * 1024;
  ui.progress.delta_fetching = 768 * 1024;
  ui.progress.delta_image_size = 20 * 1024 * 1024;
  EXPECT_EQ("Updating Debian 12 by delta: 95% reused, fetching 768 KB", status_line_text(ui));
  // delta_planned is still true, so this shows that the reason for falling back takes the place of
  // the delta text.
  ui.progress.delta_fallback = static_cast<int32_t>(DeltaFallback::ranges_ignored);
  EXPECT_EQ(
      "Debian 12: no delta update (the server ignores range requests): downloading the whole "
      "image.",
      status_line_text(ui));
  // Waiting for the lock comes before the fallback text, which is still set.
  ui.progress.waiting_for_lock = true;
  EXPECT_EQ("Waiting for another launcher to finish downloading Debian 12.", status_line_text(ui));
  ui.progress.waiting_for_lock = false;
  // Zero means that no fallback happened; with the delta fields reset the line depends on the
  // phase again.
  ui.progress.delta_fallback = 0;
  ui.progress.delta_planned = false;
  ui.progress.phase = FetchPhase::verifying;
  // A message that is already there is added after the running task's text, not replaced by it.
  ui.status_message = "Image deleted.";
  EXPECT_EQ("Verifying Debian 12... Image deleted.", status_line_text(ui));
  ui.task = TaskKind::idle;
}
