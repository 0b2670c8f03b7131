/*
 * Checks the parser for multipart answers to range requests, along with the two header parsers it
 * depends on. body_of writes a body as a server would, read_body feeds it in pieces to a
 * ByterangesReader, and the reader passes the asked bytes on to a store that rebuilds the file.
 * Comparing that rebuilt file with the wanted one shows missing and misplaced bytes. The same
 * bodies are fed in several piece sizes, because the result must not depend on how the network
 * cuts them.
 */
#include "net/byteranges_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kFileSize = 1000;

// The content is letters only, so the '.' that marks a byte not stored cannot be mistaken for file
// content.
std::string file_bytes() {
  std::string s(kFileSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Both ends are inclusive, as in the header: 100 to 104 is five bytes. ByteRange holds an offset
// and a length instead.
struct Part {
  uint64_t first, last;
  std::string content_range;  // empty: "bytes first-last/1000"
};

// A body as a server writes it: each part with its headers, then the closing delimiter.
std::string body_of(const std::vector<Part>& parts, const std::string& boundary,
                    const std::string& tail = "--\r\n") {
  const std::string file = file_bytes();
  std::string body;
  for (const Part& p : parts) {
    // A given content_range replaces the header alone; the bytes still follow first and last, so a
    // case can announce something other than it sends.
    const std::string range = p.content_range.empty()
                                  ? "bytes " + std::to_string(p.first) + "-" +
                                        std::to_string(p.last) + "/" + std::to_string(kFileSize)
                                  : p.content_range;
    // The line break before the two dashes belongs to the delimiter, not to the data of the part
    // before it.
    body += "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n" +
            file.substr(p.first, p.last - p.first + 1);
  }
  return body + "\r\n--" + boundary + tail;
}

struct Outcome {
  bool accepted = false;
  std::string stored;  // the file as the stores left it, '.' where nothing was stored
  std::string error;
  bool out_of_order = false;
};

// Feeds `body` in pieces of `step` bytes.
Outcome read_body(const std::string& body, const std::vector<ByteRange>& expected, size_t step) {
  Outcome out;
  out.stored.assign(kFileSize, '.');
  // End of the last stored piece. A later store that begins before it means that bytes came out of
  // order or twice.
  uint64_t stored_to = 0;
  AskedRanges asked;
  start_asked_ranges(asked, expected, kFileSize,
                     [&out, &stored_to](uint64_t at, const char* data, size_t size, int&) {
                       // Stores come in the order of the file, whatever order the parts came in.
                       if (at < stored_to) out.out_of_order = true;
                       stored_to = at + size;
                       out.stored.replace(at, size, data, size);
                       return true;
                     });
  ByterangesReader reader;
  reader.boundary = "B0undary";
  // The reader holds a pointer, so the asked ranges must live as long as it is fed and finished.
  reader.asked = &asked;
  bool fed = true;
  // Feeding stops at the first refusal. The last piece is shorter when the body is not a multiple
  // of the step.
  for (size_t i = 0; i < body.size() && fed; i += step)
    fed = feed_byteranges(reader, body.data() + i, std::min(step, body.size() - i));
  // A body that breaks off can look right up to its last byte; finish_byteranges notices that
  // something is still missing.
  out.accepted = fed && finish_byteranges(reader);
  out.error = reader.error;
  return out;
}

// As offset and length: bytes 10-29, 100-104 and 990-999, the last one reaching the end of the
// file.
const std::vector<ByteRange> kAsked = {{10, 20}, {100, 5}, {990, 10}};

TEST(ByterangesReader, StoresEachAskedByteOnceInFileOrderWhateverTheParts) {
  const struct {
    const char* name;
    std::vector<Part> parts;
  } cases[] = {
      {"the parts asked for", {{10, 29, ""}, {100, 104, ""}, {990, 999, ""}}},
      {"in another order", {{100, 104, ""}, {990, 999, ""}, {10, 29, ""}}},
      // The server may merge ranges that are close; the bytes between them are not asked for.
      {"coalesced, not starting or ending on the asked bytes", {{5, 110, ""}, {990, 999, ""}}},
      {"coalesced and in another order", {{990, 999, ""}, {0, 200, ""}}},
      {"one part of the whole file", {{0, 999, ""}}},
  };
  std::string want(kFileSize, '.');
  const std::string file = file_bytes();
  // 35 bytes are asked for; the other positions must stay '.', even when a part carries them.
  for (const ByteRange& r : kAsked) want.replace(r.offset, r.length, file, r.offset, r.length);
  for (const auto& c : cases) {
    const std::string body = body_of(c.parts, "B0undary");
    // Steps of one byte split each delimiter and header line between calls; the last step passes
    // the whole body at once.
    for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
      const Outcome out = read_body(body, kAsked, step);
      EXPECT_TRUE(out.accepted) << c.name << ", " << step << ": " << out.error;
      EXPECT_EQ(want, out.stored) << c.name << ", " << step;
      EXPECT_FALSE(out.out_of_order) << c.name << ", " << step;
    }
  }
  // The first delimiter may come without the line break before it, as the format allows.
  const std::string body = body_of(cases[0].parts, "B0undary");
  // Dropping two bytes removes the leading line break.
  EXPECT_TRUE(read_body(body.substr(2), kAsked, 5).accepted);
}

// A body is refused if it lacks an asked byte, carries one twice or contradicts the file's size.
// Headers and an epilogue that go on without end are refused too, which bounds what the reader
// takes in.
TEST(ByterangesReader, RefusesEveryBodyThatIsNotTheRangesAsked) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"another boundary", body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}}, "Other")},
      {"boundary prefix only", body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}}, "B0und")},
      {"overlapping parts", body_of({{10, 29, ""}, {20, 104, ""}, {990, 999, ""}}, "B0undary")},
      {"a range carried twice", body_of({{5, 30, ""}, {0, 104, ""}, {990, 999, ""}}, "B0undary")},
      {"a coalesced part covering only some of a range",
       body_of({{10, 29, ""}, {50, 102, ""}, {990, 999, ""}}, "B0undary")},
      {"a part shorter than asked",
       body_of({{10, 28, ""}, {100, 104, ""}, {990, 999, ""}}, "B0undary")},
      {"a missing part", body_of({{10, 29, ""}, {990, 999, ""}}, "B0undary")},
      {"a part too many",
       body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}, {0, 1, ""}}, "B0undary")},
      {"past the end of the file",
       body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, "bytes 990-1009/1000"}}, "B0undary")},
      {"another file size",
       body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, "bytes 990-999/2000"}}, "B0undary")},
      {"no Content-Range", body_of({{10, 29, ""}, {100, 104, "x"}, {990, 999, ""}}, "B0undary")},
      {"no closing delimiter",
       body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}}, "B0undary", "\r\n")},
      {"cut short",
       body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}}, "B0undary").substr(0, 150)},
      {"an epilogue that goes on", body_of({{10, 29, ""}, {100, 104, ""}, {990, 999, ""}},
                                           "B0undary", "--" + std::string(5000, 'x'))},
      {"headers that never end",
       "\r\n--B0undary\r\nContent-Range: bytes 10-29/1000\r\n" + std::string(20000, 'h')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // The last step is longer than the body, so it comes in one piece. The empty body is not fed
    // at all; finish_byteranges has to refuse it.
    for (size_t step : {size_t(1), size_t(13), c.body.size() + 1}) {
      const Outcome out = read_body(c.body, kAsked, step);
      EXPECT_FALSE(out.accepted) << c.name << ", pieces of " << step;
      EXPECT_FALSE(out.error.empty()) << c.name;
    }
  }
}

// The type matches without regard to case, quotes are removed, and an empty result means there is
// no usable boundary.
TEST(ByterangesReader, BoundaryFromContentType) {
  const struct {
    const char* value;
    const char* boundary;
  } cases[] = {
      {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
      {"Multipart/ByteRanges;boundary=\"quoted one\"", "quoted one"},
      {"multipart/byteranges; charset=x; boundary=abc", "abc"},
      {"multipart/byteranges", ""},
      {"multipart/byteranges; boundary=", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/octet-stream", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.boundary, byteranges_boundary(c.value)) << c.value;
  // MIME allows at most 70 characters in a boundary; this one has 71.
  EXPECT_EQ("", byteranges_boundary("multipart/byteranges; boundary=" + std::string(71, 'b')));
}

// Both ends count, so "10-19" has length 10 and "0-0" has length 1. The end must lie below the
// total, unknown values written as "*" are refused, and so is a number too large for 64 bits.
TEST(ContentRange, OnlyWholeSatisfiedRanges) {
  const struct {
    const char* value;
    bool ok;
    uint64_t offset, length, total;
  } cases[] = {
      {"bytes 0-0/1", true, 0, 1, 1},
      {"bytes 10-19/100", true, 10, 10, 100},
      {"bytes 99-99/100", true, 99, 1, 100},
      {"bytes 10-9/100", false, 0, 0, 0},
      {"bytes 10-100/100", false, 0, 0, 0},
      {"bytes 10-19/*", false, 0, 0, 0},
      {"bytes */100", false, 0, 0, 0},
      {"bytes -5-19/100", false, 0, 0, 0},
      {"bytes 10-19/100 ", false, 0, 0, 0},
      {"bits 10-19/100", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/100", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange range;
    uint64_t total = 0;
    EXPECT_EQ(c.ok, parse_content_range(c.value, range, total)) << c.value;
    // After a refusal the range and total are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(c.offset, range.offset) << c.value;
    EXPECT_EQ(c.length, range.length) << c.value;
    EXPECT_EQ(c.total, total) << c.value;
  }
}

}  // namespace
