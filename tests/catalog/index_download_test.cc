/*
 * Checks which URLs count as file URLs, and what resolve_index_urls makes of an index once the
 * address it came from is known. The function edits the ImageIndex in place: it drops entries
 * whose image URL is not allowed, resolves the others against the index URL, and empties
 * latest_release when the entry it names is dropped. Each table row builds or copies its own
 * index, so no row sees the edits of another.
 */
#include "catalog/index_download.h"
#include "base/url_reference.h"
#include "catalog/index_urls.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Leading blanks are skipped and case is ignored, but the scheme must be exactly "file" with its
// colon: "filex:" and "files:" fail, and so does "fil", which ends too early.
TEST(FileUrl, SchemeInAnyCase) {
  const struct {
    const char* url;
    bool file;
  } cases[] = {
      {"file:///etc/passwd", true},
      {"FILE:///x", true},
      {"File:x", true},
      {" \tfile:///x", true},
      {"file:", true},
      {"http://h/file:///x", false},
      {"https://h/x", false},
      {"filex:///x", false},
      {"fil", false},
      {"", false},
      {"/etc/passwd", false},
      {"files:///x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.file, is_file_url(c.url)) << c.url;
}

TEST(IndexUrls, ARemoteIndexLosesFileImagesAndALatestReleaseAmongThem) {
  ImageIndex index;
  index.images.resize(2);
  index.images[0].id = "a";
  index.images[0].url = "http://h/a";
  index.images[1].id = "b";
  index.images[1].url = " FILE:///etc/passwd";
  index.latest_release = "b";
  // An empty index URL is treated like a remote one: the file image goes, and "b" goes with it as
  // the latest release.
  const struct {
    const char* index_url;
    size_t kept;
    const char* latest;
  } cases[] = {
      {"https://h/index.json", 1, ""},
      {"", 1, ""},
      {"file:///srv/index.json", 2, "b"},
  };
  for (const auto& c : cases) {
    ImageIndex filtered = index;
    resolve_index_urls(c.index_url, filtered);
    EXPECT_EQ(c.kept, filtered.images.size()) << c.index_url;
    EXPECT_EQ("a", filtered.images[0].id) << c.index_url;
    EXPECT_EQ(c.latest, filtered.latest_release) << c.index_url;
  }
}

// What an image URL becomes, or "" when its entry is dropped, and the same for its control file.
TEST(IndexUrls, RelativeUrlsResolveAndOtherSchemesAreDropped) {
  const struct {
    const char* index_url;
    const char* url;
    const char* zsync;
    const char* image;
    const char* control;
  } cases[] = {
      {"http://h/e/index.json", "a.qcow2", "a.qcow2.zsync", "http://h/e/a.qcow2",
       "http://h/e/a.qcow2.zsync"},
      {"https://h/e/index.json", "img/a.qcow2", "../z/a.zsync", "https://h/e/img/a.qcow2",
       "https://h/e/z/a.zsync"},
      {"file:///srv/site/index.json", "a.qcow2", "a.qcow2.zsync", "file:///srv/site/a.qcow2",
       "file:///srv/site/a.qcow2.zsync"},
      {"file:///srv/site/index.json", "http://h/a.qcow2", "", "http://h/a.qcow2", ""},
      {"http://h/e/index.json", "../../../etc/passwd", "", "http://h/etc/passwd", ""},
      {"http://h/e/index.json", "file:../x", "", "", ""},
      {"http://h/e/index.json", "ftp://h/a.qcow2", "", "", ""},
      {"http://h/e/index.json", "gopher://h/a", "", "", ""},
      {"file:///srv/index.json", "scp://h/a", "", "", ""},
      {"http://h/e/index.json", "a.qcow2", "file:///etc/passwd", "http://h/e/a.qcow2", ""},
      {"http://h/e/index.json", "a.qcow2", "ftp://h/a.zsync", "http://h/e/a.qcow2", ""},
      {"relative/index.json", "a.qcow2", "", "", ""},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    index.images.resize(1);
    index.images[0].id = "a";
    index.images[0].url = c.url;
    index.images[0].zsync = c.zsync;
    resolve_index_urls(c.index_url, index);
    const bool kept = !index.images.empty();
    EXPECT_EQ(std::string(c.image).empty(), !kept) << c.url;
    if (!kept) continue;
    EXPECT_EQ(c.image, index.images[0].url) << c.url;
    const std::string& zsync = index.images[0].zsync;
    EXPECT_EQ(c.control, zsync.empty() ? zsync : resolve_url(c.image, zsync)) << c.zsync;
    // A refusal is recorded only when the entry named a control file and lost it; an entry without
    // one leaves zsync_refused empty.
    EXPECT_EQ(*c.zsync != 0 && *c.control == 0, !index.images[0].zsync_refused.empty()) << c.zsync;
  }
}

}  // namespace
