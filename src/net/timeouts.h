#pragma once

// Every time limit of a transfer, in seconds, in one place.

// Connecting, for a small document and for an image.
constexpr long kDocumentConnectTimeoutSeconds = 10;
constexpr long kDownloadConnectTimeoutSeconds = 15;
// The whole transfer of the index document and of an image's ".sha256" document.
constexpr long kIndexTimeoutSeconds = 20;
constexpr long kChecksumDocumentTimeoutSeconds = 20;
// The whole transfer of a delta update's control file, which may be tens of MiB.
constexpr long kZsyncControlTimeoutSeconds = 300;
// An image download that delivers fewer than this many bytes per second for this long counts as
// stalled and fails (then is retried): it has no whole-transfer limit.
constexpr long kStallBytesPerSecond = 1024;
constexpr long kStallSeconds = 30;
// The first wait before a failed image download is tried again; each further wait doubles.
constexpr long kRetryFirstWaitMilliseconds = 1000;
// No wait before a retry lasts longer, whatever a server's Retry-After asks for.
constexpr long kRetryLongestWaitSeconds = 300;
