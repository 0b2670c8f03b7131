#pragma once

#include <cstdint>

#include "fetch/download_strategy.h"
#include "net/http.h"

// The connections for an image of `size` bytes: the option's, or by default several for a large
// image and one otherwise.
int connections_for(const HttpOptions& http, uint64_t size);

// The image over several connections, each fetching runs of segments into their places in the
// partial file; the resume record marks each segment whole once flushed, so a resume keeps them.
// A server that does not serve segments gives way, keeping the bytes in place from the start.
extern const DownloadStrategy kSegmentedDownload;
