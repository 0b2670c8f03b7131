/*
 * Checks how image references in a site's index are mapped to files below the site directory and
 * to the URLs that get published. site_path_of handles a single reference, and read_site_index
 * applies the site rule to a whole index, with or without a base URL. References that could lead
 * outside the site, or that name no file, must be refused.
 */
#include "publish/site_index.h"

#include <gtest/gtest.h>

namespace {

TEST(SitePath, RelativeReferencesThatStayInTheSite) {
  // Dot segments are resolved, so "./img/../a.qcow2" is "a.qcow2", but "img/../../a.qcow2" climbs
  // one level too far. Escapes are decoded, except that an escaped slash or zero byte and an
  // incomplete escape are refused.
  const struct {
    const char* reference;
    const char* path;  // nullptr: not a file of the site
  } cases[] = {{"a.qcow2", "a.qcow2"},
               {"img/a.qcow2", "img/a.qcow2"},
               {"./img/../a.qcow2", "a.qcow2"},
               {"my%20disk.qcow2", "my disk.qcow2"},
               {"../a.qcow2", nullptr},
               {"img/../../a.qcow2", nullptr},
               {"/a.qcow2", nullptr},
               {"//h/a.qcow2", nullptr},
               {"http://h/a.qcow2", nullptr},
               {"file:a.qcow2", nullptr},
               {"a.qcow2?v=1", nullptr},
               {"a.qcow2#x", nullptr},
               {"img/", nullptr},
               {"a%2Fb.qcow2", nullptr},
               {"a%00.qcow2", nullptr},
               {"a%4.qcow2", nullptr},
               {"a%", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(c.path != nullptr, site_path_of(c.reference, path)) << c.reference;
    if (c.path != nullptr) {
      EXPECT_EQ(c.path, path) << c.reference;
    }
  }
}

TEST(ReadSiteIndex, RelativeOrUnderTheBaseUrl) {
  const std::string text =
      R"({"images": [{"id": "a", "url": "img/a.qcow2"},
                      {"id": "b", "url": "https://h/s/b%20c.qcow2"}]})";
  SiteIndex index;
  std::string error;
  // The base URL has no slash at its end here, and the joined URLs must still have exactly one.
  ASSERT_TRUE(read_site_index(text, "https://h/s", index, error)) << error;
  ASSERT_EQ(2u, index.images.size());
  EXPECT_EQ("img/a.qcow2", index.images[0].relative);
  EXPECT_EQ("https://h/s/img/a.qcow2", index.images[0].url);
  EXPECT_EQ("https://h/s/img/a.qcow2.zsync", index.images[0].zsync);
  EXPECT_EQ("b c.qcow2", index.images[1].relative);
  EXPECT_EQ("https://h/s/b%20c.qcow2", index.images[1].control_url);
  ASSERT_FALSE(read_site_index(text, "", index, error));
  EXPECT_EQ(
      "b: https://h/s/b%20c.qcow2 is not a file of the site (an absolute URL needs "
      "--base-url)",
      error);
  ASSERT_TRUE(
      read_site_index(R"({"images": [{"id": "a", "url": "img/a.qcow2"}]})", "", index, error));
  // Without a base URL the image URL stays relative, while the other two keep just the last
  // segment, without "img/".
  EXPECT_EQ("img/a.qcow2", index.images[0].url);
  EXPECT_EQ("a.qcow2.zsync", index.images[0].zsync);
  EXPECT_EQ("a.qcow2", index.images[0].control_url);
}

}  // namespace
