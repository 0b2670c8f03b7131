/*
 * Feeds index documents to parse_index and parse_index_file and checks the ImageIndex, the return
 * value and the error text that come back. Three outcomes are kept apart: a document refused as a
 * whole, with the output left as it was; an entry dropped while the document still succeeds; and
 * an optional field of the wrong type that falls back to a default. The last two tests cover the
 * helpers for reserved ids and for reading string fields from JSON.
 */
#include "catalog/index_parser.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "store/state_paths.h"

namespace {

std::string doc_with(const std::string& images, const std::string& extra = "") {
  return "{\"images\": [" + images + "]" + extra + "}";
}

std::vector<std::string> ids_of(const ImageIndex& index) {
  std::vector<std::string> ids;
  for (const auto& e : index.images) ids.push_back(e.id);
  return ids;
}

// An output that already holds something, so that a test can tell an untouched result from a
// cleared one. The entry is built by position, with 7 landing in `size`, so a change to the order
// of IndexEntry's members affects this line.
ImageIndex indexed_one() {
  ImageIndex index;
  index.images.push_back(IndexEntry{"keep", "", "keep", "", "http://x/keep", "", 7});
  index.latest_release = "keep";
  return index;
}

TEST(ParseIndex, DocumentShapeFailuresKeepOutputAndMessage) {
  // Two messages split the failures: text that does not parse, or whose top level is not an
  // object, is "not valid JSON", while an object without an array under the exact key "images" has
  // no image list. Comments, text after the document and the byte 0xff, which is not UTF-8, count
  // as broken JSON.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "index is not valid JSON"},
      {"   ", "index is not valid JSON"},
      {"[]", "index is not valid JSON"},
      {"[{\"images\": []}]", "index is not valid JSON"},
      {"\"images\"", "index is not valid JSON"},
      {"null", "index is not valid JSON"},
      {"42", "index is not valid JSON"},
      {"true", "index is not valid JSON"},
      {"{\"images\": [] ", "index is not valid JSON"},
      {"{\"images\": []} {}", "index is not valid JSON"},
      {"{\"images\": []} x", "index is not valid JSON"},
      {"{\"images\": [] /* c */}", "index is not valid JSON"},
      {"// c\n{\"images\": []}", "index is not valid JSON"},
      {"{\"images\": [\"\xff\"]}", "index is not valid JSON"},
      {"{}", "index has no image list"},
      {"{\"images\": {}}", "index has no image list"},
      {"{\"images\": null}", "index has no image list"},
      {"{\"images\": \"a\"}", "index has no image list"},
      {"{\"Images\": []}", "index has no image list"},
  };
  for (const auto& c : cases) {
    ImageIndex index = indexed_one();
    std::string error = "untouched";
    EXPECT_FALSE(parse_index(c.text, index, error)) << c.text;
    EXPECT_EQ(c.message, error) << c.text;
    ASSERT_EQ(1u, index.images.size()) << c.text;
    EXPECT_EQ("keep", index.images[0].id);
    EXPECT_EQ(7u, index.images[0].size);
    EXPECT_EQ("keep", index.latest_release);
  }
}

// Only the return value tells success from failure: the error string is not cleared on success, so
// text from an earlier call would still be in it.
TEST(ParseIndex, SuccessReplacesOutputAndLeavesMessage) {
  ImageIndex index = indexed_one();
  std::string error = "untouched";
  ASSERT_TRUE(parse_index(" \n{\"images\": [], \"other\": {\"x\": 1}}\n\t", index, error));
  EXPECT_TRUE(index.images.empty());
  EXPECT_EQ("", index.latest_release);
  EXPECT_EQ("untouched", error);
}

TEST(ParseIndex, ElementAcceptance) {
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  // An id may have up to 64 characters and may not begin with a dot or a dash, though dots further
  // in are fine, as in "a..b". Reserved names are refused only in lower case, so "Legacy" passes.
  // The url must be a string that is not empty, but its form is not checked here: "u" will do.
  const struct {
    std::string element;
    bool accepted;
  } cases[] = {
      {R"({"id": "a", "url": "http://x/a"})", true},
      {R"({"id": "beta_1.2+rc", "url": "u"})", true},
      {R"({"id": "a..b", "url": "u"})", true},
      {R"({"id": "-x", "url": "u"})", false},
      {R"({"id": "--help", "url": "u"})", false},
      {"{\"id\": \"" + id64 + "\", \"url\": \"u\"}", true},
      {"{\"id\": \"" + id65 + "\", \"url\": \"u\"}", false},
      {R"({"id": ".x", "url": "u"})", false},
      {R"({"id": "a/b", "url": "u"})", false},
      {R"({"id": "a b", "url": "u"})", false},
      {R"({"id": "caf\u00e9", "url": "u"})", false},
      {R"({"id": "", "url": "u"})", false},
      {R"({"id": 5, "url": "u"})", false},
      {R"({"url": "u"})", false},
      {R"({"id": "a"})", false},
      {R"({"id": "a", "url": ""})", false},
      {R"({"id": "a", "url": 5})", false},
      {R"({"id": "a", "url": null})", false},
      {R"({"id": "legacy", "url": "u"})", false},
      {R"({"id": "custom", "url": "u"})", false},
      {R"({"id": "local", "url": "u"})", false},
      {R"({"id": "Legacy", "url": "u"})", true},
      {R"({"id": "LOCAL", "url": "u"})", true},
      {R"(["a", "u"])", false},
      {R"("a")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    std::string error;
    ASSERT_TRUE(parse_index(doc_with(c.element), index, error)) << c.element;
    EXPECT_EQ(c.accepted ? 1u : 0u, index.images.size()) << c.element;
  }
}

TEST(ParseIndex, FieldsAndDefaults) {
  // Entry b gives its optional text fields an empty value or one of the wrong type. Those become
  // empty strings, except the label, which falls back to the id. The sha256 of entry a is kept as
  // written, so whoever uses it has to check its form.
  const std::string text = doc_with(
      R"({"id": "a", "url": "http://x/a.qcow2", "channel": "stable", "label": "Alpha",
          "version": "1.2", "sha256": "NOT-HEX", "last_modified": "yesterday", "size": 99,
          "extra": [1, 2], "zsync": "a.qcow2.zsync"},
         {"id": "b", "url": "u", "label": "", "channel": 3, "version": null, "sha256": {},
          "zsync": 5},
         {"id": "c", "url": "u"})");
  ImageIndex index;
  std::string error;
  ASSERT_TRUE(parse_index(text, index, error));
  ASSERT_EQ((std::vector<std::string>{"a", "b", "c"}), ids_of(index));
  const IndexEntry& a = index.images[0];
  EXPECT_EQ("stable", a.channel);
  EXPECT_EQ("Alpha", a.label);
  EXPECT_EQ("1.2", a.version);
  EXPECT_EQ("http://x/a.qcow2", a.url);
  EXPECT_EQ("NOT-HEX", a.sha256);
  EXPECT_EQ(99u, a.size);
  EXPECT_EQ("a.qcow2.zsync", a.zsync);
  const IndexEntry& b = index.images[1];
  EXPECT_EQ("", b.zsync);
  EXPECT_EQ("b", b.label);
  EXPECT_EQ("", b.channel);
  EXPECT_EQ("", b.version);
  EXPECT_EQ("", b.sha256);
  EXPECT_EQ("c", index.images[2].label);
}

TEST(ParseIndex, FirstOfDuplicateIdsWins) {
  // The first accepted entry wins whole: nothing from the second "a" is merged in, so the label
  // stays the id, the checksum stays empty and the size stays 0. Ids differ by case, which makes
  // "A" an entry of its own.
  const std::string text = doc_with(
      R"({"id": "a", "url": "first"},
         {"id": "b", "url": ""},
         {"id": "a", "url": "second", "label": "More", "sha256": "abc", "size": 5},
         {"id": "b", "url": "later b"},
         {"id": "A", "url": "upper"})");
  ImageIndex index;
  std::string error;
  ASSERT_TRUE(parse_index(text, index, error));
  ASSERT_EQ((std::vector<std::string>{"a", "b", "A"}), ids_of(index));
  EXPECT_EQ("first", index.images[0].url);
  EXPECT_EQ("a", index.images[0].label);
  EXPECT_EQ("", index.images[0].sha256);
  EXPECT_EQ(0u, index.images[0].size);
  // The dropped b without a url does not block a later valid b.
  EXPECT_EQ("later b", index.images[1].url);
}

TEST(ParseIndex, SizeOnlyFromNonNegativeIntegers) {
  // The form of the number decides, not its value: 1234.0 and 12E2 are whole numbers but are
  // written as floats, so they give 0. The upper end is that of uint64_t: 18446744073709551615 is
  // kept, and one more gives 0 instead of being clamped.
  const struct {
    const char* json;
    uint64_t size;
  } cases[] = {
      {"1234", 1234},
      {"0", 0},
      {"\"1234\"", 0},
      {"1234.0", 0},
      {"1.2e3", 0},
      {"12E2", 0},
      {"-5", 0},
      {"-0", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"9223372036854775808", 9223372036854775808ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    std::string error;
    const std::string element =
        std::string("{\"id\": \"a\", \"url\": \"u\", \"size\": ") + c.json + "}";
    ASSERT_TRUE(parse_index(doc_with(element), index, error)) << c.json;
    ASSERT_EQ(1u, index.images.size()) << c.json;
    EXPECT_EQ(c.size, index.images[0].size) << c.json;
  }
}

TEST(ParseIndex, LatestReleaseMustNameAnAcceptedEntry) {
  const std::string images = R"({"id": "a", "url": "u"}, {"id": "b", "url": ""},
                                {"id": "legacy", "url": "u"}, {"id": "c", "url": "u"})";
  // "b" is in the list but has an empty url, and "legacy" is reserved, so both were dropped and
  // cannot be the latest release. The comparison is exact, which rules out "C" for "c". A name
  // without a match leaves latest_release empty, and the parse still succeeds.
  const struct {
    const char* extra;
    const char* latest;
  } cases[] = {
      {R"(, "latest_release": "c")", "c"},
      {R"(, "latest_release": "a")", "a"},
      {R"(, "latest_release": "b")", ""},
      {R"(, "latest_release": "legacy")", ""},
      {R"(, "latest_release": "C")", ""},
      {R"(, "latest_release": "zz")", ""},
      {R"(, "latest_release": "")", ""},
      {R"(, "latest_release": 1)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    std::string error;
    ASSERT_TRUE(parse_index(doc_with(images, c.extra), index, error)) << c.extra;
    EXPECT_EQ(c.latest, index.latest_release) << c.extra;
  }
}

// The parser keeps only image entries, so the shape of everything else costs nothing; a
// repeated key counts by its last value.
TEST(ParseIndex, OnlyImageEntriesAreKept) {
  // A later value replaces an earlier one even when it is worse: the url 3 in "f" undoes the valid
  // "u" and the entry is dropped, and a latest_release of 5 wipes out "a". An "images" key counts
  // only at the top level, so "e" is not picked up. The last row nests 100000 arrays, which could
  // exhaust the stack of a parser that recursed once per level.
  const struct {
    std::string text;
    std::vector<std::string> ids;
    std::string latest;
  } cases[] = {
      {"{\"images\": [{\"id\": \"a\", \"url\": \"u\"}], \"images\": [{\"id\": \"b\", "
       "\"url\": \"u\"}], \"latest_release\": \"b\"}",
       {"b"},
       "b"},
      {"{\"latest_release\": \"a\", \"images\": [{\"id\": \"a\", \"url\": \"u\"}], "
       "\"latest_release\": 5}",
       {"a"},
       ""},
      {"{\"images\": [[{\"id\": \"x\", \"url\": \"u\"}], {\"id\": {\"id\": \"y\"}, \"url\": "
       "\"u\"}, {\"id\": \"c\", \"url\": \"u\", \"x\": {\"images\": [{\"id\": \"d\"}]}}]}",
       {"c"},
       ""},
      {"{\"x\": {\"images\": [{\"id\": \"e\", \"url\": \"u\"}]}, \"images\": []}", {}, ""},
      {"{\"images\": [{\"id\": \"f\", \"url\": \"u\", \"url\": 3}, {\"id\": \"g\", \"url\": "
       "\"u\", \"size\": 5, \"size\": \"5\"}]}",
       {"g"},
       ""},
      {"{\"images\": [" + std::string(100000, '[') + std::string(100000, ']') +
           ", {\"id\": \"h\", \"url\": \"u\"}]}",
       {"h"},
       ""},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    std::string error;
    ASSERT_TRUE(parse_index(c.text, index, error)) << c.text.substr(0, 200);
    EXPECT_EQ(c.ids, ids_of(index)) << c.text.substr(0, 200);
    EXPECT_EQ(c.latest, index.latest_release) << c.text.substr(0, 200);
    for (const auto& e : index.images) EXPECT_EQ(0u, e.size);
  }
  ImageIndex index;
  std::string error;
  // The last value also counts for the list itself: 1 is no array, so the valid empty list before
  // it does not help.
  EXPECT_FALSE(parse_index("{\"images\": [], \"images\": 1}", index, error));
  EXPECT_EQ("index has no image list", error);
}

TEST(ParseIndex, RefusesWhatWouldTakeTooMuchMemory) {
  std::string wide = "{\"images\": [";
  // Minimal entries build far more than their text: enough of them pass the memory limit.
  const size_t count = kIndexEntriesLimit / sizeof(IndexEntry) + 1;
  for (size_t i = 0; i < count; ++i)
    wide += "{\"id\":\"i" + std::to_string(i) + "\",\"url\":\"u\"},";
  wide += "{}]}";
  // This document has no entries at all: the padding alone is as long as kIndexSizeLimit, and the
  // text around it takes the whole over the limit.
  std::string huge = "{\"images\": [], \"pad\": \"" + std::string(kIndexSizeLimit, ' ') + "\"}";
  for (const std::string* text : {&wide, &huge}) {
    ImageIndex index = indexed_one();
    std::string error;
    EXPECT_FALSE(parse_index(*text, index, error));
    EXPECT_EQ("index is too large", error);
    EXPECT_EQ(std::vector<std::string>{"keep"}, ids_of(index));
  }
}

TEST(ParseIndex, ExpiresIsKeptAsWrittenAndAValueOfAnotherTypeShowsAsSuch) {
  // A value that is not a string is kept as text rather than dropped, so it cannot be mistaken for
  // a missing one: a number keeps its spelling, as 1.5e9 does, and a container becomes "an object"
  // or "an array". `has_expires` separates an empty string from a missing key, as `expires` is
  // empty for both.
  const struct {
    const char* extra;
    const char* expires;
    bool given;
  } cases[] = {
      {", \"expires\": \"2030-01-01T00:00:00Z\"", "2030-01-01T00:00:00Z", true},
      {", \"expires\": \"a\", \"expires\": \"b\"", "b", true},
      {", \"expires\": \"a\", \"expires\": 5", "5", true},
      {", \"expires\": 1.5e9", "1.5e9", true},
      {", \"expires\": -1", "-1", true},
      {", \"expires\": null", "null", true},
      {", \"expires\": false", "false", true},
      {", \"expires\": \"\"", "", true},
      {", \"expires\": {\"x\": \"2030\"}", "an object", true},
      {", \"expires\": [\"2030-01-01T00:00:00Z\"]", "an array", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    ImageIndex index;
    std::string error;
    ASSERT_TRUE(parse_index(doc_with("", c.extra), index, error)) << c.extra << error;
    EXPECT_EQ(c.expires, index.expires) << c.extra;
    EXPECT_EQ(c.given, index.has_expires) << c.extra;
  }
}

// The file is read in pieces of 64 KiB: a document spanning several of them, with tokens across
// their edges, reads as it does from memory, and an overlong token is refused either way.
TEST(ParseIndexFile, ReadsAsFromMemory) {
  // An entry is about 50 bytes, so 3000 of them make some 150 KB and cross a 64 KiB edge twice.
  std::string images;
  for (int i = 0; i < 3000; ++i) {
    if (i) images += ",";
    images += "{\"id\":\"img-" + std::to_string(i) + "\",\"url\":\"http://h/" + std::to_string(i) +
              "\",\"size\":" + std::to_string(1000 + i) + "}";
  }
  // Only the first is a usable index. The second leaves its nested arrays open and the third has
  // an array at the top level, so these two check that both readers fail with the same message.
  const std::string docs[] = {
      doc_with(images, ", \"latest_release\": \"img-2999\""),
      doc_with(images, ", \"pad\": [" + std::string(kIndexSizeLimit / 16, '[') + "]"),
      "[" + images + "]",
  };
  for (const std::string& doc : docs) {
    char path[] = "/tmp/index-parser-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(static_cast<ssize_t>(doc.size()), ::write(fd, doc.data(), doc.size()));
    ImageIndex from_memory, from_file;
    std::string memory_error, file_error;
    const bool memory_ok = parse_index(doc, from_memory, memory_error);
    // The write above left the file offset at the end and nothing here rewinds it, so
    // parse_index_file has to read from the start by itself.
    EXPECT_EQ(memory_ok, parse_index_file(fd, from_file, file_error));
    ::close(fd);
    EXPECT_EQ(memory_error, file_error);
    EXPECT_EQ(ids_of(from_memory), ids_of(from_file));
    EXPECT_EQ(from_memory.latest_release, from_file.latest_release);
    if (memory_ok) {
      EXPECT_EQ(3000u, from_file.images.size());
      EXPECT_EQ(3999u, from_file.images.back().size);
    }
  }
}

TEST(ReservedImageId, ExactNamesOnly) {
  const struct {
    const char* id;
    bool reserved;
  } cases[] = {{"local", true},    {"custom", true},   {"legacy", true}, {"Legacy", false},
               {"legacy ", false}, {"legacy2", false}, {"", false},      {"cust", false}};
  for (const auto& c : cases) EXPECT_EQ(c.reserved, is_reserved_image_id(c.id)) << c.id;
}

TEST(JsonStringField, OnlyStringsOfObjects) {
  const nlohmann::json object = nlohmann::json::parse(
      R"({"s": "text", "n": 1, "z": null, "o": {"s": "inner"}})", nullptr, false, false);
  const nlohmann::json array = nlohmann::json::parse(R"(["s"])", nullptr, false, false);
  EXPECT_EQ("text", json_string_field(object, "s"));
  EXPECT_EQ("", json_string_field(object, "n"));
  EXPECT_EQ("", json_string_field(object, "z"));
  EXPECT_EQ("", json_string_field(object, "o"));
  EXPECT_EQ("", json_string_field(object, "missing"));
  // A value that is not an object has no fields, so the helper returns an empty string, even when
  // an array element or the bare string equals the key.
  EXPECT_EQ("", json_string_field(array, "s"));
  EXPECT_EQ("", json_string_field(nlohmann::json("s"), "s"));
}

}  // namespace
