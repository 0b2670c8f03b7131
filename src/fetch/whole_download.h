#pragma once

#include "fetch/download_strategy.h"

// The image over one transfer from the bytes in place on, by any scheme the transfer takes
// (a file:// image is copied at the speed of the disk), with the digest computed alongside; a
// server that ignores the range sends the whole file again.
extern const DownloadStrategy kWholeDownload;
