#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/asked_ranges.h"
#include "net/byte_range.h"
#include "net/byteranges_reader.h"
#include "net/connection_share.h"
#include "net/http.h"
#include "net/rate_pacer.h"
#include "net/transfer_progress.h"

// How a server answered a request for ranges.
enum class RangeReply {
  parts,       // every range asked for, in whatever parts the server chose to send them
  whole_file,  // 200 to a single range: the server ignores ranges
  malformed,   // parts that are not the ranges asked for (see `why`)
};

struct RangeFetch {
  HttpResult http;
  RangeReply reply = RangeReply::parts;
  size_t ranges_stored = 0;  // leading ranges of the request stored whole
  std::string why;
};

// One connection kept between range requests to the same server, and the pace of all of them
// under a rate limit; closed when it goes. Its first request takes the turn at the command's
// connection share when it is free, and keeps it for the connection's life.
struct RangeConnection {
  void* curl = nullptr;
  // What the server showed on this connection: it answered a single range with its part, and
  // it answers several ranges in one request with less than a multipart body of them (200, 416
  // or one part), so that later requests ask for one range each from the start.
  bool served_single_range = false;
  bool one_range_per_request = false;
  std::unique_ptr<ShareLease> lease;
  RatePacer pacer;
  RangeConnection() = default;
  RangeConnection(const RangeConnection&) = delete;
  RangeConnection& operator=(const RangeConnection&) = delete;
  ~RangeConnection();
};

// Fetches `ranges` (ascending, disjoint, within a file of `file_size` bytes) of `url` and stores
// each byte of them through `store` at its place in the file, in ascending order of the file,
// each byte once. It asks for all of them in one request; parts the server coalesced, sent in
// another order or as a single part are taken as they come (the asked bytes out of each), and
// what is still missing is asked for one range a request over the same connection. A 200 or
// 416 to several ranges is stopped before its body and answered the same way; a 200 to a single
// range is `whole_file`. Adds the bytes stored to `progress.downloaded`; a set
// `progress.cancel` stops it. `http.succeeded` with `reply` parts means every range was stored;
// a failed transfer has its `failure` kind and Retry-After, as http_download reports them. The
// stall rule, the rate limit, the netrc and the trace of `http` apply.
RangeFetch http_get_ranges(RangeConnection& connection, const std::string& url,
                           const std::vector<ByteRange>& ranges, uint64_t file_size,
                           const RangeStore& store, const TransferProgress& progress,
                           const HttpOptions& http);
