#include "net/range_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "net/asked_ranges.h"
#include "net/response_headers.h"
#include "net/timeouts.h"
#include "net/transfer_rules.h"
#include "net/transfer_trace.h"

namespace {

// Bytes of one part gathered before they are stored: few writes, as for a whole download.
constexpr size_t kStoreBufferSize = size_t{256} << 10;
constexpr long kReceiveBufferSize = 100 * 1024;
// A server that served single ranges and then answers one with the whole file is asked once
// more over a new connection before it counts as ignoring ranges.
constexpr int kIgnoredSingleRetries = 1;

// Coalesces consecutive bytes of the file into few stores.
struct StoreBuffer {
  const RangeStore* store = nullptr;
  std::unique_ptr<char[]> data{new char[kStoreBufferSize]};
  uint64_t offset = 0;
  size_t held = 0;
  const TransferProgress* progress = nullptr;

  bool flush(int& error) {
    if (held == 0) return true;
    if (!(*store)(offset, data.get(), held, error)) return false;
    if (progress->downloaded != nullptr) progress->downloaded->fetch_add(held);
    offset += held;
    held = 0;
    return true;
  }
  bool put(uint64_t at, const char* bytes, size_t size, int& error) {
    if (held > 0 && at != offset + held && !flush(error)) return false;
    if (held == 0) offset = at;
    while (size > 0) {
      const size_t n = std::min(size, kStoreBufferSize - held);
      std::memcpy(data.get() + held, bytes, n);
      held += n;
      bytes += n;
      size -= n;
      // A flush moves `offset` on by what it stored, so the rest stays contiguous.
      if (held == kStoreBufferSize && !flush(error)) return false;
    }
    return true;
  }
};

// How one request for ranges ended.
enum class Answer {
  taken,         // its parts were read whole
  refused_many,  // 200 or 416 to several ranges, stopped before the body
  ignored,       // 200 to a single range, stopped before the body
  let_go,        // a part came too far ahead of its turn: stopped, the rest asked one by one
  malformed,     // see `why`
  failed,        // the transfer failed, a store failed or it was cancelled
};

// One request and what its answer brought.
struct Exchange {
  AskedRanges* asked = nullptr;
  RatePacer* pacer = nullptr;
  const TransferProgress* progress = nullptr;
  bool many = false;  // several ranges asked for
  ResponseHeaders headers;
  bool decided = false;
  bool stopped_whole = false;  // a 200 stopped at the end of its headers
  bool multipart = false;
  ByterangesReader reader;
  std::string why;  // a malformed answer
  HttpResult http;
};

bool refuse(Exchange& e, std::string why) {
  e.why = std::move(why);
  return false;
}

// Chooses how to read a 206 body from its headers: a multipart body, or the one part whose
// Content-Range the response carries.
bool decide(Exchange& e) {
  e.decided = true;
  if (e.headers.status == 200) {
    e.stopped_whole = true;
    return false;
  }
  if (e.headers.status != 206) return refuse(e, "unexpected status");
  const std::string boundary = byteranges_boundary(e.headers.content_type);
  if (!boundary.empty()) {
    e.multipart = true;
    e.reader = ByterangesReader();
    e.reader.boundary = boundary;
    e.reader.asked = e.asked;
    return true;
  }
  ByteRange range;
  uint64_t total = 0;
  if (!parse_content_range(e.headers.content_range, range, total))
    return refuse(e, "the part has no usable Content-Range");
  if (!begin_part(*e.asked, range, total)) return refuse(e, e.asked->error);
  return true;
}

// Keeps the headers of the last response; a final answer is judged once its headers end, so
// that a whole file sent for ranges is stopped before any of its body.
size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Exchange*>(user);
  read_response_header(e->headers, std::string(data, size * count));
  const long status = e->headers.status;
  if (e->headers.ended && status >= 200 && status < 300 && !e->decided && !decide(*e)) return 0;
  return size * count;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (e->pacer->bytes_per_second > 0) pace(*e->pacer, n, e->progress->cancel);
  if (!e->decided && !decide(*e)) return 0;
  if (e->multipart) {
    if (feed_byteranges(e->reader, data, n)) return n;
    if (e->asked->write_error == 0 && !e->asked->over_hold_limit) refuse(*e, e->reader.error);
    return 0;
  }
  if (n > part_left(*e->asked)) return refuse(*e, "the part is longer than its Content-Range");
  return take_part_bytes(*e->asked, data, n) ? n : 0;
}

int watch_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const TransferProgress*>(user);
  return progress->cancel != nullptr && progress->cancel->load() ? 1 : 0;
}

std::string range_header(const std::vector<ByteRange>& ranges) {
  std::string text;
  for (const ByteRange& r : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
  }
  return text;
}

void set_options(CURL* curl, const std::string& url, const std::string& range,
                 const HttpOptions& http, const RangeConnection& connection, Exchange& e,
                 TraceContext& trace, char* error_buffer) {
  apply_request_basics(curl, url, http, *connection.lease, trace, "http,https", error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_limit(http));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, http.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  // A proxy's answer to CONNECT is not the server's answer to the range request.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &e);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &e);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_cancel);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, e.progress);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                   receive_buffer_for(http.max_receive_rate, kReceiveBufferSize));
}

// Opens the connection's handle on its first use; false when libcurl cannot make one.
bool open_connection(RangeConnection& connection, const HttpOptions& http) {
  init_http();
  if (connection.curl == nullptr) {
    connection.lease = std::make_unique<ShareLease>(http.connection_share);
    connection.curl = curl_easy_init();
  }
  return connection.curl != nullptr;
}

// Sends one request for `ranges` over the connection and reads its answer into `e.asked`.
void perform_exchange(RangeConnection& connection, const std::string& url,
                      const std::vector<ByteRange>& ranges, const HttpOptions& http, Exchange& e,
                      bool fresh) {
  CURL* curl = static_cast<CURL*>(connection.curl);
  // Options start afresh; the open connection stays for the next request.
  curl_easy_reset(curl);
  char error_buffer[CURL_ERROR_SIZE] = {};
  e.many = ranges.size() > 1;
  const std::string range = range_header(ranges);
  TraceContext trace;
  set_options(curl, url, range, http, connection, e, trace, error_buffer);
  if (fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  // Neither a failure on a kept connection nor a refused certificate stored a byte.
  const CURLcode code = perform_with_bundles(curl, url, http, [&] { error_buffer[0] = '\0'; });
  long status = 0;
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  // The kept handle outlives the buffer and the trace of this call.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
  HttpResult& r = e.http;
  r.http_status = answered_status(code, status, connect_status);
  r.retry_after_seconds = e.headers.retry_after_seconds;
  r.succeeded = code == CURLE_OK;
  r.aborted = code == CURLE_ABORTED_BY_CALLBACK;
  if (code != CURLE_OK) {
    r.message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    r.failure = failure_of(code, status, connect_status, error_buffer);
  }
}

// What the answer of an exchange was, once its transfer ended.
Answer answer_of(Exchange& e) {
  const AskedRanges& asked = *e.asked;
  if (e.stopped_whole) return e.many ? Answer::refused_many : Answer::ignored;
  if (e.http.http_status == 416 && !e.http.succeeded) {
    if (e.many) return Answer::refused_many;
    e.why = "the server says the range lies outside the file";
    return Answer::malformed;
  }
  if (asked.write_error != 0 || e.http.aborted) return Answer::failed;
  if (asked.over_hold_limit) return Answer::let_go;
  if (!e.why.empty()) return Answer::malformed;
  if (!e.http.succeeded) return Answer::failed;
  if (!e.decided) e.why = "the response has no body";
  if (e.multipart && !finish_byteranges(e.reader)) e.why = e.reader.error;
  if (!e.multipart && e.decided && part_left(asked) != 0) e.why = "the part ends early";
  return e.why.empty() ? Answer::taken : Answer::malformed;
}

// Where a fetch stands between its requests.
struct FetchState {
  RangeConnection* connection = nullptr;
  AskedRanges asked;
  bool many = true;  // the next request may ask for several ranges
  int ignored_retries = kIgnoredSingleRetries;
  bool fresh = false;  // the next request goes over a new connection
};

// Learns from an answer how to ask next; false when the fetch ends with it.
bool go_on_after(FetchState& s, const Exchange& e, Answer answer) {
  RangeConnection& c = *s.connection;
  switch (answer) {
    case Answer::taken:
      if (!e.many) c.served_single_range = true;
      // A single part to several ranges: the server sends what it likes best, one at a time.
      if (e.many && !e.multipart) c.one_range_per_request = true;
      s.many = s.many && !c.one_range_per_request;
      s.fresh = false;
      return true;
    case Answer::refused_many:
      c.one_range_per_request = true;
      s.many = false;
      return true;
    case Answer::let_go:
      give_up_part(s.asked);
      s.many = false;
      return true;
    case Answer::ignored:
      if (!c.served_single_range || s.ignored_retries == 0) return false;
      --s.ignored_retries;
      s.fresh = true;
      return true;
    default:
      return false;
  }
}

// The outcome of the fetch from its last exchange.
void report(RangeFetch& out, Exchange& e, Answer answer, bool flushed, int write_error,
            const AskedRanges& asked) {
  out.http = e.http;
  out.http.write_error = write_error;
  out.http.succeeded = answer == Answer::taken && flushed && all_stored(asked);
  if (answer == Answer::ignored) {
    out.reply = RangeReply::whole_file;
    out.why = "the server ignores ranges";
  } else if (answer == Answer::malformed) {
    out.reply = RangeReply::malformed;
    out.why = e.why;
  }
  if (out.reply != RangeReply::parts) {
    out.http.succeeded = false;
    out.http.message = out.why;
  }
  out.ranges_stored = flushed ? asked.next : 0;
}

}  // namespace

RangeConnection::~RangeConnection() {
  if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
}

RangeFetch http_get_ranges(RangeConnection& connection, const std::string& url,
                           const std::vector<ByteRange>& ranges, uint64_t file_size,
                           const RangeStore& store, const TransferProgress& progress,
                           const HttpOptions& http) {
  RangeFetch out;
  if (ranges.empty()) {
    out.http.succeeded = true;
    return out;
  }
  if (!open_connection(connection, http)) {
    out.http.message = "cannot initialise libcurl";
    return out;
  }
  connection.pacer.bytes_per_second = http.max_receive_rate;
  StoreBuffer buffer;
  buffer.store = &store;
  buffer.progress = &progress;
  FetchState s;
  s.connection = &connection;
  s.many = !connection.one_range_per_request;
  start_asked_ranges(s.asked, ranges, file_size,
                     [&buffer](uint64_t at, const char* data, size_t n, int& error) {
                       return buffer.put(at, data, n, error);
                     });
  for (;;) {
    const std::vector<ByteRange> missing = ranges_not_received(s.asked);
    if (missing.empty()) {  // every range came, yet not all were stored: never left so
      out.reply = RangeReply::malformed;
      out.why = out.http.message = "the parts do not add up to the ranges asked for";
      return out;
    }
    Exchange e;
    e.asked = &s.asked;
    e.pacer = &connection.pacer;
    e.progress = &progress;
    const bool all = s.many || missing.size() == 1;
    perform_exchange(connection, url, all ? missing : std::vector<ByteRange>{missing.front()}, http,
                     e, s.fresh);
    const Answer answer = answer_of(e);
    int write_error = s.asked.write_error;
    const bool flushed = write_error == 0 && buffer.flush(write_error);
    const bool again = flushed && go_on_after(s, e, answer);
    if (!again || (answer == Answer::taken && all_stored(s.asked))) {
      report(out, e, answer, flushed, write_error, s.asked);
      return out;
    }
  }
}
