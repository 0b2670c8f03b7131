/*
 * Checks how an image's metadata record is written to "meta.json" and read back. Writing goes
 * through write_image_meta_file, with the output compared byte by byte; reading goes through the
 * inspection of the image directory, or through parse_image_meta directly. The two sides differ in
 * strictness: the writer repairs invalid text, while the reader refuses a document that is not
 * exactly one valid JSON object. Single members of the wrong type only leave their own field
 * empty.
 */
#include "store/image_meta.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// A record with each field set to something other than its default. The label mixes UTF-8, quotes,
// a backslash, a tab and a control byte, to exercise the escaping.
ImageMeta full_record() {
  ImageMeta m;
  m.id = "beta_1.2";
  m.channel = "stable";
  m.label = "Caf\xc3\xa9 \"quoted\" back\\slash\ttab\x01";
  m.version = "1.2";
  m.url = "https://example.org/a/b.qcow2";
  m.downloaded_at = "2024-05-01T12:34:56Z";
  // The largest 64-bit value, 2^64 - 1. It would not survive a trip through a double or a signed
  // 64-bit integer.
  m.size = 18446744073709551615u;
  return m;
}

// "meta.json" of `id` as the inspection of its directory reads it; `meta` changes only then.
bool read_image_meta(const fs::path& state, const std::string& id, ImageMeta& meta) {
  const ImageDirState dir = ImageDir(state, id).inspect(true);
  if (dir.has_meta) meta = dir.meta;
  return dir.has_meta;
}

}  // namespace

TEST(WriteImageMeta, ExactBytesSortedKeysUnescapedUtf8) {
  ScopedTempDir tmp;
  const ImageMeta m = full_record();
  // The writer does not create the image directory, so it has to exist beforehand.
  fs::create_directories(image_dir(tmp.path(), m.id));
  ASSERT_TRUE(write_image_meta_file(ImageDir(tmp.path(), m.id).meta, m));
  EXPECT_EQ(
      "{\n"
      "  \"channel\": \"stable\",\n"
      "  \"downloaded_at\": \"2024-05-01T12:34:56Z\",\n"
      "  \"id\": \"beta_1.2\",\n"
      "  \"label\": \"Caf\xc3\xa9 \\\"quoted\\\" back\\\\slash\\ttab\\u0001\",\n"
      "  \"size\": 18446744073709551615,\n"
      "  \"url\": \"https://example.org/a/b.qcow2\",\n"
      "  \"version\": \"1.2\"\n"
      "}\n",
      read_test_file(meta_path(tmp.path(), m.id)));
}

TEST(WriteImageMeta, EmptyRecordGetsCurrentTime) {
  ScopedTempDir tmp;
  ImageMeta m;
  m.id = "a";
  fs::create_directories(image_dir(tmp.path(), "a"));
  ASSERT_TRUE(write_image_meta_file(ImageDir(tmp.path(), m.id).meta, m));
  EXPECT_EQ("", m.downloaded_at);  // the record passed in stays as it was
  const std::string text = read_test_file(meta_path(tmp.path(), "a"));
  const std::string key = "\"downloaded_at\": \"";
  const size_t at = text.find(key);
  ASSERT_NE(std::string::npos, at) << text;
  // The form "2024-05-01T12:34:56Z" is 20 characters long: 10 for the date, 8 for the time, plus
  // the T and the Z.
  const std::string stamp = text.substr(at + key.size(), 20);
  struct tm parts = {};
  const char* end = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // Reaching the terminator means that the whole stamp fits the format, with nothing left over.
  ASSERT_TRUE(end != nullptr && *end == '\0') << stamp;
  // timegm reads the fields as UTC, as the Z promises. Five seconds leave room for a slow run.
  EXPECT_LE(std::abs(difftime(time(nullptr), timegm(&parts))), 5.0) << stamp;
  // The stamp just checked is put into the expected text, so the rest can still be compared
  // exactly.
  EXPECT_EQ(
      "{\n"
      "  \"channel\": \"\",\n"
      "  \"downloaded_at\": \"" +
          stamp +
          "\",\n"
          "  \"id\": \"a\",\n"
          "  \"label\": \"\",\n"
          "  \"size\": 0,\n"
          "  \"url\": \"\",\n"
          "  \"version\": \"\"\n"
          "}\n",
      text);
}

TEST(WriteImageMeta, MissingImageDirectoryFails) {
  ScopedTempDir tmp;
  ImageMeta m;
  m.id = "a";
  EXPECT_FALSE(write_image_meta_file(ImageDir(tmp.path(), m.id).meta, m));
  // The failed write must not leave a directory behind either.
  EXPECT_FALSE(fs::exists(image_dir(tmp.path(), "a")));
}

TEST(WriteImageMeta, InvalidUtf8IsReplacedNotFatal) {
  ScopedTempDir tmp;
  ImageMeta m = full_record();
  m.url = "http://x/\xff\xfe.qcow2";
  m.label = "cut \xc3";
  fs::create_directories(image_dir(tmp.path(), m.id));
  ASSERT_TRUE(write_image_meta_file(ImageDir(tmp.path(), m.id).meta, m));
  ImageMeta back;
  ASSERT_TRUE(read_image_meta(tmp.path(), m.id, back));
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8. The cut-off lead
  // byte in the label becomes one as well.
  EXPECT_EQ("http://x/\xef\xbf\xbd\xef\xbf\xbd.qcow2", back.url);
  EXPECT_EQ("cut \xef\xbf\xbd", back.label);
  EXPECT_EQ(m.channel, back.channel);
}

TEST(ReadImageMeta, RoundTrip) {
  ScopedTempDir tmp;
  const ImageMeta m = full_record();
  fs::create_directories(image_dir(tmp.path(), m.id));
  ASSERT_TRUE(write_image_meta_file(ImageDir(tmp.path(), m.id).meta, m));
  ImageMeta back;
  ASSERT_TRUE(read_image_meta(tmp.path(), m.id, back));
  EXPECT_EQ(m.id, back.id);
  EXPECT_EQ(m.channel, back.channel);
  EXPECT_EQ(m.label, back.label);
  EXPECT_EQ(m.version, back.version);
  EXPECT_EQ(m.url, back.url);
  EXPECT_EQ(m.downloaded_at, back.downloaded_at);
  EXPECT_EQ(m.size, back.size);
}

TEST(ReadImageMeta, DirectoryNameIsTheId) {
  ScopedTempDir tmp;
  // The id inside the file disagrees with the directory on purpose; the directory's name wins.
  write_test_file(meta_path(tmp.path(), "real"), "{\"id\": \"other\", \"label\": \"L\"}");
  ImageMeta back;
  ASSERT_TRUE(read_image_meta(tmp.path(), "real", back));
  EXPECT_EQ("real", back.id);
  EXPECT_EQ("L", back.label);
}

TEST(ReadImageMeta, WrongMemberTypesGiveEmptyFields) {
  const struct {
    const char* size;
    // Only a plain integer that fits 64 bits counts. 5.0 and 5e0 equal five but are not written as
    // integers, and 18446744073709551616 is one above the maximum, so they give 0.
    uint64_t expected;
  } cases[] = {
      {"5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"5.0", 0},
      {"-5", 0},
      {"5e0", 0},
      {"18446744073709551616", 0},
      {"\"5\"", 0},
      {"true", 0},
      {"null", 0},
      {"[5]", 0},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    write_test_file(meta_path(tmp.path(), "a"),
                    std::string("{\"label\": 7, \"url\": null, \"channel\": \"c\", "
                                "\"size\": ") +
                        c.size + "}");
    ImageMeta back;
    // Old values that must not survive a successful read. No row expects 99, so a size left over
    // would show.
    back.label = "stale";
    back.size = 99;
    ASSERT_TRUE(read_image_meta(tmp.path(), "a", back)) << c.size;
    EXPECT_EQ(c.expected, back.size) << c.size;
    EXPECT_EQ("", back.label);
    EXPECT_EQ("", back.url);
    EXPECT_EQ("", back.version);
    EXPECT_EQ("c", back.channel);
  }
}

TEST(ReadImageMeta, NotOneObjectReadsFalseAndLeavesRecord) {
  const char* cases[] = {
      "[{\"label\": \"x\"}]",
      "\"text\"",
      "42",
      "{\"label\": \"x\"} trailing",
      "{\"label\": \"x\"}{}",
      "{\"label\": \"x\" /* comment */}",
      "{\"label\": \"x\",}",
      "",
      "{\"label\": \"\xff\"}",
  };
  for (const char* text : cases) {
    ScopedTempDir tmp;
    write_test_file(meta_path(tmp.path(), "a"), text);
    ImageMeta back;
    back.label = "kept";
    EXPECT_FALSE(read_image_meta(tmp.path(), "a", back)) << text;
    // Calls the parser directly as well, because the helper above assigns the record only on
    // success and would hide a parser that changes it before failing.
    EXPECT_FALSE(parse_image_meta(text, "a", back)) << text;
    EXPECT_EQ("kept", back.label);
    // The id passed in must not be stored on failure either.
    EXPECT_EQ("", back.id);
  }
  ScopedTempDir tmp;
  ImageMeta back;
  EXPECT_FALSE(read_image_meta(tmp.path(), "missing", back));
  // A directory at the file's name reads as no metadata.
  fs::create_directories(meta_path(tmp.path(), "dir"));
  EXPECT_FALSE(read_image_meta(tmp.path(), "dir", back));
}
