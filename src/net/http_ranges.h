#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/byte_range.h"
#include "net/byteranges_reader.h"
#include "net/connection_share.h"
#include "net/http.h"
#include "net/rate_pacer.h"
#include "net/transfer_progress.h"

// How a server answered a request for ranges.
enum class RangeReply {
  parts,       // every range asked for, as a multipart/byteranges body or the one part asked for
  first_part,  // a single part, the first range asked for: the server sends one range at a time
  whole_file,  // 200: the server ignores ranges
  malformed,   // a body that is not the ranges asked for (see `why`)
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
  std::unique_ptr<ShareLease> lease;
  RatePacer pacer;
  RangeConnection() = default;
  RangeConnection(const RangeConnection&) = delete;
  RangeConnection& operator=(const RangeConnection&) = delete;
  ~RangeConnection();
};

// Asks `url` for `ranges` (ascending, disjoint, within a file of `file_size` bytes) in one
// request and stores each byte through `store` at its place in the file. Adds the bytes stored
// to `progress.downloaded`; a set `progress.cancel` stops it. `http.succeeded` with `reply`
// parts means every range was stored; a failed transfer has its `failure` kind, as
// http_download reports it. The stall rule, the rate limit, the netrc and the trace of `http`
// apply.
RangeFetch http_get_ranges(RangeConnection& connection, const std::string& url,
                           const std::vector<ByteRange>& ranges, uint64_t file_size,
                           const RangeStore& store, const TransferProgress& progress,
                           const HttpOptions& http);
