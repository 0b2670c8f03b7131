#pragma once

#include <cstdint>
#include <string>

#include "fetch/fetch_progress.h"
#include "fetch/trailing_hash.h"
#include "net/http.h"
#include "store/image_dir.h"
#include "store/segment_record.h"

// The connections for an image of `size` bytes: the option's, or by default several for a large
// image and one otherwise.
int connections_for(const HttpOptions& http, uint64_t size);

// Fetches the segments of `layout` not yet whole over up to `connections` connections into their
// places in the partial file of `dir`, each tried again on its own after a transient failure.
// Marks each segment whole in the resume record (after `digest`) once its bytes are flushed, and
// keeps `hash` trailing the bytes that are in place from the file's start. All connections share
// the rate limit. `prefix` ends at the bytes in place from the start. A `range_error` result
// means the server does not serve segments: the caller goes on over one connection from `prefix`.
HttpResult transfer_segments(const std::string& url, bool mirror, const ImageDir& dir,
                             const std::string& digest, SegmentLayout& layout, int connections,
                             FetchProgress& progress, const HttpOptions& http, TrailingHash& hash,
                             uint64_t& prefix);

// Turns a download in segments into one that resumes from its first `prefix` bytes, each step
// leaving a record that a resume reads right: no segment past `prefix` counted whole, the file
// cut there, then the record of the digest alone. False with `error` and `error_code`.
bool leave_segments(const ImageDir& dir, const std::string& digest, uint64_t prefix, uint64_t size,
                    std::string& error, int& error_code);
