/*
 * Fetches several byte ranges of one file with a single request and stores each byte at its own
 * place in that file. While libcurl runs the transfer, take_header keeps the last response's
 * status and headers, and the first body bytes make take_body call decide, which picks multipart
 * or single-part reading or refuses the answer. Both ways of reading end in one StoreBuffer, which
 * calls the caller's store. The state of a request lives in a RangeTransfer for one call, while
 * the RangeConnection keeps the libcurl handle, lease and pacer for the next. http_get_ranges then
 * flushes the tail and turns what the callbacks left behind into the result.
 */
#include "net/http_ranges.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "net/netrc.h"
#include "net/timeouts.h"
#include "net/transfer_rules.h"
#include "net/transfer_trace.h"

namespace {

// Bytes of one part gathered before they are stored: few writes, as for a whole download.
constexpr size_t kStoreBufferSize = size_t{256} << 10;
constexpr long kReceiveBufferSize = 100 * 1024;

// Coalesces consecutive bytes of the file into few stores.
struct StoreBuffer {
  const RangeStore* store = nullptr;
  std::unique_ptr<char[]> data{new char[kStoreBufferSize]};
  // File position of the first byte in `data`; the buffer stands for the bytes from `offset` up to
  // `offset + held`.
  uint64_t offset = 0;
  size_t held = 0;
  const TransferProgress* progress = nullptr;

  // Progress counts bytes only once the store took them. On failure `offset` and `held` stay as
  // they were.
  bool flush(int& error) {
    if (held == 0) return true;
    if (!(*store)(offset, data.get(), held, error)) return false;
    if (progress->downloaded != nullptr) progress->downloaded->fetch_add(held);
    offset += held;
    held = 0;
    return true;
  }
  // Bytes that do not continue the buffer force a flush first: with 100 bytes held from offset
  // 1000, a put at 1100 joins them, while one at 5000 stores the 100 and starts again there.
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

// Handed to the callbacks as their user pointer. Its pointers borrow from the arguments and locals
// of http_get_ranges, so it must not outlive that call.
struct RangeTransfer {
  const std::vector<ByteRange>* ranges = nullptr;
  RatePacer* pacer = nullptr;
  uint64_t file_size = 0;
  const TransferProgress* progress = nullptr;
  StoreBuffer buffer;
  long status = 0;
  std::string content_type;
  std::string content_range;
  bool decided = false;
  bool multipart = false;
  ByterangesReader reader;
  uint64_t single_at = 0;    // next place of a single-part body
  uint64_t single_left = 0;  // its bytes still to come
  RangeFetch* out = nullptr;
  int write_error = 0;
};

// Header names may arrive in any case; only ASCII letters change, whatever the locale.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string header_value(const std::string& line, size_t colon) {
  size_t begin = colon + 1, end = line.size();
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' '))
    --end;
  return line.substr(begin, end - begin);
}

// Keeps the status and the headers of the last response (a redirect's are replaced).
size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<RangeTransfer*>(user);
  const std::string line(data, size * count);
  // A status line starts a new response, so a header the new one lacks must not survive from the
  // one before.
  if (line.compare(0, 5, "HTTP/") == 0) {
    t->status = 0;
    const size_t space = line.find(' ');
    // strtol stops at the first non-digit, so "HTTP/1.1 206 Partial Content" gives 206.
    if (space != std::string::npos) t->status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    t->content_type.clear();
    t->content_range.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::string name = lower(line.substr(0, colon));
  if (name == "content-type") t->content_type = header_value(line, colon);
  if (name == "content-range") t->content_range = header_value(line, colon);
  return size * count;
}

// The false returned here reaches libcurl as a count of 0 from take_body, which ends the transfer
// with a write error; `reply` and `why` keep the real reason.
bool refuse(RangeTransfer& t, RangeReply reply, std::string why) {
  t.out->reply = reply;
  t.out->why = std::move(why);
  return false;
}

// Chooses how to read the body from the response's status and headers.
bool decide(RangeTransfer& t) {
  t.decided = true;
  if (t.status == 200) return refuse(t, RangeReply::whole_file, "the server ignores ranges");
  if (t.status != 206) return refuse(t, RangeReply::malformed, "unexpected status");
  const std::string boundary = byteranges_boundary(t.content_type);
  if (!boundary.empty()) {
    t.multipart = true;
    t.reader.boundary = boundary;
    t.reader.expected = *t.ranges;
    t.reader.file_size = t.file_size;
    // Parts go through the same buffer as a single-part body, so parts adjacent in the file still
    // share a store.
    t.reader.store = [&t](uint64_t at, const char* data, size_t size, int& error) {
      return t.buffer.put(at, data, size, error);
    };
    return true;
  }
  ByteRange range;
  uint64_t total = 0;
  // Another total means another file than the caller expects. With 0-99 and 200-299 asked of 1000
  // bytes, "bytes 0-99/1000" passes and "bytes 0-299/1000" is refused.
  if (!parse_content_range(t.content_range, range, total) || total != t.file_size ||
      !(range == t.ranges->front()))
    return refuse(t, RangeReply::malformed, "the part is not the first range asked for");
  // Not a refusal: the call can still succeed, and `reply` tells the caller that the other ranges
  // were not sent.
  if (t.ranges->size() > 1) t.out->reply = RangeReply::first_part;
  t.single_at = range.offset;
  t.single_left = range.length;
  return true;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<RangeTransfer*>(user);
  const size_t n = size * count;
  if (t->pacer->bytes_per_second > 0) pace(*t->pacer, n, t->progress->cancel);
  if (!t->decided && !decide(*t)) return 0;
  if (t->multipart) {
    if (feed_byteranges(t->reader, data, n)) return n;
    if (t->reader.write_error != 0) {
      t->write_error = t->reader.write_error;
    } else {
      refuse(*t, RangeReply::malformed, t->reader.error);
    }
    return 0;
  }
  // Checked before anything is buffered: with 10 bytes left and 16 arriving, none of the 16 is
  // kept.
  if (n > t->single_left) return refuse(*t, RangeReply::malformed, "the part is longer than asked");
  if (!t->buffer.put(t->single_at, data, n, t->write_error)) return 0;
  t->single_at += n;
  t->single_left -= n;
  return n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which becomes `aborted`.
int watch_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const TransferProgress*>(user);
  return progress->cancel != nullptr && progress->cancel->load() ? 1 : 0;
}

// Ends are inclusive, so offset 0 length 100 and offset 200 length 50 give "0-99,200-249". Each
// length must be at least 1.
std::string range_header(const std::vector<ByteRange>& ranges) {
  std::string text;
  for (const ByteRange& r : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
  }
  return text;
}

void set_options(CURL* curl, const std::string& url, const std::string& range,
                 const HttpOptions& http, const RangeConnection& connection, RangeTransfer& t,
                 TraceContext& trace, char* error_buffer) {
  apply_request_basics(curl, url, http, *connection.lease, trace, "http,https", error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_limit(http));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, http.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls watch_cancel.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_cancel);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.progress);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                   receive_buffer_for(http.max_receive_rate, kReceiveBufferSize));
}

}  // namespace

// The body runs before the members are destroyed, so the handle is gone before the lease it uses.
RangeConnection::~RangeConnection() {
  if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
}

RangeFetch http_get_ranges(RangeConnection& connection, const std::string& url,
                           const std::vector<ByteRange>& ranges, uint64_t file_size,
                           const RangeStore& store, const TransferProgress& progress,
                           const HttpOptions& http) {
  RangeFetch out;
  // decide() reads the first range, so an empty list must not get as far as a request.
  if (ranges.empty()) {
    out.http.succeeded = true;
    return out;
  }
  init_http();
  // The lease lasts as long as the handle, not one call: a share taken here stays taken until the
  // connection object goes.
  if (connection.curl == nullptr) {
    connection.lease = std::make_unique<ShareLease>(http.connection_share);
    connection.curl = curl_easy_init();
  }
  CURL* curl = static_cast<CURL*>(connection.curl);
  if (curl == nullptr) {
    out.http.message = "cannot initialise libcurl";
    return out;
  }
  // Options start afresh; the open connection stays for the next request.
  curl_easy_reset(curl);
  char error_buffer[CURL_ERROR_SIZE] = {};
  RangeTransfer t;
  t.ranges = &ranges;
  t.pacer = &connection.pacer;
  connection.pacer.bytes_per_second = http.max_receive_rate;
  t.file_size = file_size;
  t.progress = &progress;
  t.buffer.store = &store;
  t.buffer.progress = &progress;
  t.out = &out;
  const std::string range = range_header(ranges);
  TraceContext trace;
  set_options(curl, url, range, http, connection, t, trace, error_buffer);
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

  HttpResult& r = out.http;
  r.http_status = answered_status(code, status, connect_status);
  r.aborted = code == CURLE_ABORTED_BY_CALLBACK;
  if (code != CURLE_OK) {
    r.message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    r.failure = failure_of(code, status, connect_status, error_buffer);
  }
  // The tail is flushed even when the transfer failed, so bytes already received are kept. After a
  // failed store it is not tried again.
  const bool flushed = t.write_error == 0 && t.buffer.flush(t.write_error);
  r.write_error = t.write_error;
  const bool refused = out.reply == RangeReply::whole_file || out.reply == RangeReply::malformed;
  r.succeeded = code == CURLE_OK && flushed && !refused;
  if (r.succeeded && t.multipart && !finish_byteranges(t.reader)) {
    out.reply = RangeReply::malformed;
    out.why = t.reader.error;
    r.succeeded = false;
  }
  // decide() runs only from take_body, so without body data the status and range were never
  // checked.
  if (r.succeeded && !t.decided) {
    out.reply = RangeReply::malformed;
    out.why = "the response has no body";
    r.succeeded = false;
  }
  // libcurl's success does not prove the range is complete: 600 bytes received for a range of 1000
  // leave 400 here.
  if (r.succeeded && !t.multipart && t.single_left != 0) {
    out.reply = RangeReply::malformed;
    out.why = "the part ends early";
    r.succeeded = false;
  }
  if (t.multipart) {
    out.ranges_stored = t.reader.part;
  } else if (t.decided && t.single_left == 0 && flushed) {
    out.ranges_stored = 1;
  }
  // Ranges counted as read may have been only in the buffer, so after a failed store none is
  // reported as stored.
  if (!flushed) out.ranges_stored = 0;
  // Replaces libcurl's general write error with the reason for the refusal.
  if (refused || out.reply == RangeReply::malformed) r.message = out.why;
  return out;
}
