#include "gui/tasks.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "catalog/session.h"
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
  while (!ui.task_done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ui.task_done.load());
  finish_task(ui);
}

}  // namespace

// The origin publishes "/img"; the mirror is "/m/" of the same server.
TEST(WindowDownload, StatusLineShowsTheMirrorFallbackUnlessAnErrorIsShown) {
  const std::string bytes(150000, 'q');
  const struct {
    const char* name;
    bool mirror_has_image;
    std::string origin_bytes;
    std::string status;
    bool error;
  } cases[] = {
      {"mirror serves", true, bytes, "Download complete.", false},
      {"mirror answers 404", false, bytes,
       "Download complete. Mirror <m>img answered 404; falling back to the origin.", false},
      {"404, then the origin sends other bytes", false, std::string(bytes.size(), 'x'),
       "checksum mismatch for the downloaded image", true},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    const fs::path www = tmp.path() / "www";
    write_test_file(www / "img", c.origin_bytes);
    write_test_file(www / "img.sha256", digest_of(bytes) + "  img\n");
    if (c.mirror_has_image) write_test_file(www / "m" / "img", bytes);
    TestServer server(www);
    ASSERT_TRUE(server.running());

    HttpOptions http;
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
    if (at != std::string::npos) want.replace(at, 3, server.url("/m/"));
    EXPECT_EQ(ui.status_message, want) << c.name;
    EXPECT_EQ(ui.status_is_error, c.error) << c.name;
  }
}
