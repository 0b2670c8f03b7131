#include "net/range_fetcher.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using nlohmann::json;

// Large enough that a whole file sent for ranges shows in the bytes the server wrote.
constexpr uint64_t kFileSize = uint64_t{16} << 20;

std::string file_bytes() {
  std::string s(kFileSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

const std::vector<ByteRange> kAsked = {
    {100, 50}, {400, 50}, {9000, 1000}, {(4u << 20) + 3, 70000}, {kFileSize - 10, 10}};

// What a fetch stored, and in which order.
struct Stored {
  std::string bytes = std::string(kFileSize, '.');
  std::vector<uint8_t> times = std::vector<uint8_t>(kFileSize, 0);
  uint64_t last_end = 0;
  bool in_order = true;
};

struct Outcome {
  RangeFetch fetch;
  Stored stored;
  json requests;  // what the server received, with the body bytes it wrote for each
};

class RangeFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_http();
    file_ = file_bytes();
    std::ofstream(root_.path() / "data.bin", std::ios::binary) << file_;
  }

  Outcome fetch(const std::string& faults, const std::vector<ByteRange>& ranges = kAsked) {
    Outcome out;
    Stored& s = out.stored;
    const RangeStore store = [&s](uint64_t at, const char* data, size_t n, int&) {
      if (at < s.last_end) s.in_order = false;
      s.last_end = at + n;
      s.bytes.replace(at, n, data, n);
      for (size_t i = 0; i < n; ++i) ++s.times[at + i];
      return true;
    };
    server_.clear_requests();
    std::atomic<uint64_t> downloaded{0};
    std::atomic<bool> cancel{false};
    const TransferProgress progress{&downloaded, nullptr, &cancel, nullptr};
    const std::string path = faults.empty() ? "/data.bin" : "/f/" + faults + "/data.bin";
    out.fetch =
        http_get_ranges(*connection_, server_.url(path), ranges, kFileSize, store, progress, http_);
    out.requests = json::parse(server_.requests_json(), nullptr, false, false);
    return out;
  }

  // True when exactly the bytes of `ranges` were stored, each once.
  ::testing::AssertionResult stored_exactly(const Stored& s,
                                            const std::vector<ByteRange>& ranges) const {
    std::string want(kFileSize, '.');
    std::vector<uint8_t> times(kFileSize, 0);
    for (const ByteRange& r : ranges) {
      want.replace(r.offset, r.length, file_, r.offset, r.length);
      for (uint64_t i = r.offset; i < r.offset + r.length; ++i) times[i] = 1;
    }
    if (s.bytes != want) return ::testing::AssertionFailure() << "other bytes stored";
    if (s.times != times) return ::testing::AssertionFailure() << "a byte stored twice or never";
    if (!s.in_order) return ::testing::AssertionFailure() << "stores out of file order";
    return ::testing::AssertionSuccess();
  }

  ScopedTempDir root_;
  std::string file_;
  TestServer server_{root_.path()};
  void fresh_connection() { connection_ = std::make_unique<RangeConnection>(); }
  std::unique_ptr<RangeConnection> connection_ = std::make_unique<RangeConnection>();
  HttpOptions http_;
};

// A whole file sent for ranges and stopped at its headers still counts as sent for what the
// socket buffers took in before the stop: the server's send buffer (up to 4 MiB by default,
// which loopback fills at once) and the fetcher's receive window. Half the file bounds each such
// answer; one read on to its end would send all of it.
constexpr uint64_t kStoppedAnswerMost = kFileSize / 2;

bool whole_file_answer(const json& request) { return request["status"].get<int>() == 200; }

// Body bytes the server sent for the answers that were not the whole file.
uint64_t sent_of_parts(const json& requests) {
  uint64_t sent = 0;
  for (const auto& r : requests)
    if (!whole_file_answer(r)) sent += r["sent"].get<uint64_t>();
  return sent;
}

// True when every whole file sent for ranges was stopped long before its end.
::testing::AssertionResult whole_files_stopped(const json& requests) {
  for (const auto& r : requests)
    if (whole_file_answer(r) && r["sent"].get<uint64_t>() > kStoppedAnswerMost)
      return ::testing::AssertionFailure() << "a whole file read on: " << r.dump();
  return ::testing::AssertionSuccess();
}

std::string range_of(const json& request) {
  for (const auto& [name, value] : request["headers"].items())
    if (name == "Range" || name == "range") return value.get<std::string>();
  return "";
}

uint64_t asked_bytes() {
  uint64_t n = 0;
  for (const ByteRange& r : kAsked) n += r.length;
  return n;
}

// Every answer a server may give to ranges that are all in the file: each installs the bytes
// asked for, each once and in file order, in as few requests as the answer allows, and a
// whole file sent for several ranges is stopped before its body.
TEST_F(RangeFetcherTest, TakesWhatEveryAllowedAnswerBrings) {
  ASSERT_TRUE(server_.running());
  const size_t n = kAsked.size();
  const struct {
    const char* faults;
    size_t requests;     // the first asks for every range, the others for one each
    uint64_t most_sent;  // by the answers that were not the whole file
  } cases[] = {
      {"multipart", 1, asked_bytes() + 4096},
      {"mp=order", 1, asked_bytes() + 4096},
      // The first two merged; the parts start and end away from the bytes asked for.
      {"coalesce=1000,pad=7", 1, asked_bytes() + 8000},
      // One part from the first asked byte to the last, as a single-part answer.
      {"coalesce=100000000", 1, kFileSize},
      {"coalesce=100000000,pad=3", 1, kFileSize},
      // The first range as a single part, then one range a request.
      {"", n, asked_bytes()},
      // A whole file for several ranges, single ranges served: nginx's max_ranges 1.
      {"multi=200", 1 + n, asked_bytes()},
      {"multi=416", 1 + n, asked_bytes() + 4096},
  };
  for (const auto& c : cases) {
    fresh_connection();
    const Outcome out = fetch(c.faults);
    EXPECT_TRUE(out.fetch.http.succeeded) << c.faults << ": " << out.fetch.http.message;
    EXPECT_EQ(RangeReply::parts, out.fetch.reply) << c.faults;
    EXPECT_EQ(n, out.fetch.ranges_stored) << c.faults;
    EXPECT_TRUE(stored_exactly(out.stored, kAsked)) << c.faults;
    ASSERT_EQ(c.requests, out.requests.size()) << c.faults << " " << out.requests.dump();
    EXPECT_NE(std::string::npos, range_of(out.requests[0]).find(',')) << c.faults;
    for (size_t i = 1; i < out.requests.size(); ++i)
      EXPECT_EQ(std::string::npos, range_of(out.requests[i]).find(',')) << c.faults;
    EXPECT_LE(sent_of_parts(out.requests), c.most_sent) << c.faults;
    EXPECT_TRUE(whole_files_stopped(out.requests)) << c.faults;
  }
}

// Once a server showed it answers several ranges with less than their parts, the next fetch
// over the same connection asks for one range a request from the start.
TEST_F(RangeFetcherTest, AConnectionRemembersOneRangeARequest) {
  ASSERT_TRUE(server_.running());
  ASSERT_TRUE(fetch("multi=200").fetch.http.succeeded);
  const Outcome again = fetch("multi=200");
  ASSERT_TRUE(again.fetch.http.succeeded) << again.fetch.http.message;
  EXPECT_TRUE(stored_exactly(again.stored, kAsked));
  ASSERT_EQ(kAsked.size(), again.requests.size());
  for (const auto& r : again.requests) EXPECT_EQ(std::string::npos, range_of(r).find(','));
}

// Answers that are not the ranges asked for are refused, never stored as if they were; a
// server that ignores ranges is stopped before it sends the file.
TEST_F(RangeFetcherTest, RefusesWhatIsNotTheRangesAsked) {
  ASSERT_TRUE(server_.running());
  const struct {
    const char* faults;
    RangeReply reply;
  } cases[] = {
      {"mp=overlap", RangeReply::malformed},  {"mp=exceed", RangeReply::malformed},
      {"mp=boundary", RangeReply::malformed}, {"badrange", RangeReply::malformed},
      {"norange", RangeReply::whole_file},
  };
  for (const auto& c : cases) {
    fresh_connection();
    const Outcome out = fetch(c.faults);
    EXPECT_FALSE(out.fetch.http.succeeded) << c.faults;
    EXPECT_EQ(c.reply, out.fetch.reply) << c.faults;
    EXPECT_FALSE(out.fetch.why.empty()) << c.faults;
    EXPECT_EQ(out.fetch.why, out.fetch.http.message) << c.faults;
    // What came before the fault stays stored, and nothing else.
    const size_t kept = out.fetch.ranges_stored;
    EXPECT_TRUE(stored_exactly(out.stored, {kAsked.begin(), kAsked.begin() + long(kept)}))
        << c.faults;
    EXPECT_LE(out.requests.size(), 2u) << c.faults;
    EXPECT_LE(sent_of_parts(out.requests), kFileSize / 4) << c.faults;
    EXPECT_TRUE(whole_files_stopped(out.requests)) << c.faults;
  }
  // A single range past what the server has: it says so with 416.
  fresh_connection();
  const Outcome past = fetch("", {{kFileSize - 10, 10}});
  ASSERT_TRUE(past.fetch.http.succeeded);
  const Outcome beyond = fetch("", {{kFileSize + 10, 10}});
  EXPECT_FALSE(beyond.fetch.http.succeeded);
}

// A server that serves single ranges and then starts to send the whole file: the ranges it
// served stay stored, the whole file is stopped at once (asked once more over a new
// connection), and the fetch says the server ignores ranges.
TEST_F(RangeFetcherTest, SingleRangesUntilTheWholeFileComes) {
  ASSERT_TRUE(server_.running());
  const Outcome out = fetch("ranges_until=3");
  EXPECT_FALSE(out.fetch.http.succeeded);
  EXPECT_EQ(RangeReply::whole_file, out.fetch.reply);
  EXPECT_EQ(3u, out.fetch.ranges_stored);
  EXPECT_TRUE(stored_exactly(out.stored, {kAsked.begin(), kAsked.begin() + 3}));
  ASSERT_EQ(5u, out.requests.size()) << out.requests.dump();
  // The three ranges served came once each; the two whole files that followed were stopped.
  EXPECT_EQ(kAsked[0].length + kAsked[1].length + kAsked[2].length, sent_of_parts(out.requests));
  EXPECT_TRUE(whole_file_answer(out.requests[3]) && whole_file_answer(out.requests[4]));
  EXPECT_TRUE(whole_files_stopped(out.requests));
}

// Parts sent in another order are held until their turn only up to a bound: beyond it the
// answer is stopped and what was not held whole is asked for one range a request, everything
// still stored in file order.
TEST_F(RangeFetcherTest, PartsFarAheadOfTheirTurnAreAskedForAgain) {
  ASSERT_TRUE(server_.running());
  const uint64_t size = uint64_t{40} << 20;
  std::string big(size, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  std::ofstream(root_.path() / "big.bin", std::ios::binary) << big;
  const std::vector<ByteRange> ranges = {{10, 1}, {1u << 20, 19u << 20}, {30u << 20, 9u << 20}};
  std::string got(size, '.');
  uint64_t last_end = 0;
  bool in_order = true;
  const RangeStore store = [&](uint64_t at, const char* data, size_t n, int&) {
    in_order = in_order && at >= last_end;
    last_end = at + n;
    got.replace(at, n, data, n);
    return true;
  };
  std::atomic<uint64_t> downloaded{0};
  const TransferProgress progress{&downloaded, nullptr, nullptr, nullptr};
  server_.clear_requests();
  const RangeFetch f = http_get_ranges(*connection_, server_.url("/f/mp=order/big.bin"), ranges,
                                       size, store, progress, http_);
  ASSERT_TRUE(f.http.succeeded) << f.http.message;
  std::string want(size, '.');
  for (const ByteRange& r : ranges) want.replace(r.offset, r.length, big, r.offset, r.length);
  EXPECT_TRUE(want == got);
  EXPECT_TRUE(in_order);
  const json requests = json::parse(server_.requests_json(), nullptr, false, false);
  // The last range came first and was held whole: only the two below it are asked again.
  ASSERT_EQ(3u, requests.size()) << requests.dump();
  EXPECT_EQ("bytes=10-10", range_of(requests[1]));
  EXPECT_EQ("bytes=1048576-20971519", range_of(requests[2]));
}

// A 503 with Retry-After to a range request hands the wait on, in seconds or as a date.
TEST_F(RangeFetcherTest, RetryAfterOfARangeRequest) {
  ASSERT_TRUE(server_.running());
  char date[64] = {};
  const time_t later = time(nullptr) + 40;
  struct tm utc {};
  gmtime_r(&later, &utc);
  strftime(date, sizeof date, "%a%%2C%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", &utc);
  const struct {
    std::string value;
    long least, most;
  } cases[] = {{"7", 7, 7}, {date, 30, 41}};
  for (const auto& c : cases) {
    fresh_connection();
    const Outcome out = fetch("status=503,ranged,retry-after=" + c.value);
    EXPECT_FALSE(out.fetch.http.succeeded);
    EXPECT_EQ(RangeReply::parts, out.fetch.reply);
    EXPECT_EQ(503, out.fetch.http.http_status);
    EXPECT_EQ(TransferFailure::http_error, out.fetch.http.failure);
    EXPECT_GE(out.fetch.http.retry_after_seconds, c.least) << c.value;
    EXPECT_LE(out.fetch.http.retry_after_seconds, c.most) << c.value;
  }
  fresh_connection();
  const Outcome none = fetch("status=503,ranged");
  EXPECT_EQ(-1, none.fetch.http.retry_after_seconds);
}

}  // namespace
