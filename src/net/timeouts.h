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
// An image download with no byte for this long fails: it has no whole-transfer limit.
constexpr long kDownloadStallSeconds = 60;
