/*
 * Checks how URLs with the file scheme are recognised and how they are kept out of an index that
 * did not itself come from a file. The filter test uses a URL with a leading blank and an
 * upper-case scheme, so a plain prefix comparison would miss it.
 */
#include "catalog/index_download.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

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

TEST(FileUrl, ARemoteIndexLosesFileImagesAndALatestReleaseAmongThem) {
  ImageIndex index;
  index.images.resize(2);
  index.images[0].id = "a";
  index.images[0].url = "http://h/a";
  index.images[1].id = "b";
  index.images[1].url = " FILE:///etc/passwd";
  index.latest_release = "b";
  // An empty index URL counts as remote. When b is removed, latest_release, which named it,
  // becomes empty instead of pointing at a missing entry.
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
    // The filter edits in place, so each case needs its own copy.
    ImageIndex filtered = index;
    drop_file_image_urls(c.index_url, filtered);
    EXPECT_EQ(c.kept, filtered.images.size()) << c.index_url;
    EXPECT_EQ("a", filtered.images[0].id) << c.index_url;
    EXPECT_EQ(c.latest, filtered.latest_release) << c.index_url;
  }
}

}  // namespace
