/*
 * Checks that a publish cache survives being written as text and parsed again, and that unusable
 * text gives an empty cache.
 */
#include "publish/publish_cache.h"

#include <gtest/gtest.h>

namespace {

TEST(PublishCache, RoundTripsAndDropsWhatItCannotHold) {
  PublishCache cache;
  CachedImage c;
  c.image = {1234, 1700000000123456789, 42};
  c.sha256 = std::string(64, 'a');
  c.sha1 = std::string(40, 'b');
  c.control = {99, 1700000001000000000, 43};
  c.control_url = "a b.qcow2";
  cache["img/a b.qcow2"] = c;
  // The text separates fields with tabs, so this key is dropped: two entries go in, one comes
  // back.
  cache["tab\there"] = c;
  const PublishCache read = parse_publish_cache(publish_cache_text(cache));
  ASSERT_EQ(1u, read.size());
  const CachedImage& r = read.at("img/a b.qcow2");
  EXPECT_TRUE(r.image == c.image);
  EXPECT_TRUE(r.control == c.control);
  EXPECT_EQ(c.sha256, r.sha256);
  EXPECT_EQ(c.control_url, r.control_url);
  for (const char* text : {"", "other 1\n", "wrenhollow-publish-cache 1\n1\t2\n"})
    EXPECT_TRUE(parse_publish_cache(text).empty()) << text;
}

}  // namespace
