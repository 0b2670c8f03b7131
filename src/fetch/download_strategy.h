#pragma once

#include <cstdint>
#include <string>

#include "fetch/download_plan.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "fetch/trailing_hash.h"
#include "net/http.h"

// What every strategy of one download shares.
struct DownloadContext {
  FetchProgress& progress;
  const HttpOptions& http;
  TrailingHash& hash;         // the digest of the partial file, computed alongside its bytes
  bool other_source = false;  // another URL follows the one a strategy is handed
};

// How a strategy's run for one URL ended.
enum class StrategyOutcome {
  done,      // the partial file holds the image (`verified`: and its digest is known)
  failed,    // for good: `failure` when the strategy named it, else the transfer `http`
  gave_way,  // this URL does not serve the strategy: the next strategy goes on from the plan
};

struct StrategyResult {
  StrategyOutcome outcome = StrategyOutcome::failed;
  HttpResult http;       // the last transfer
  FetchResult failure;   // a failure the strategy named itself; code `done` when it did not
  uint64_t fetched = 0;  // image bytes transferred, when the strategy counts them itself
  bool verified = false;
  // Gave way: the line that says why, for the user, and whether the bytes it left may sit
  // anywhere in the partial file, so that the next strategy starts afresh.
  std::string notice;
  bool restart = false;
};

// One way to bring the partial file to the whole image, in the manner of a table of handlers.
struct DownloadStrategy {
  const char* name;
  // Whether it can serve `plan` at all: the URL's scheme, the size, what the entry offers.
  bool (*can_serve)(const DownloadPlan& plan, const HttpOptions& http);
  // Runs it for one URL, never learning of any other; it may move `plan` on (a layout recorded).
  StrategyResult (*run)(DownloadPlan& plan, const std::string& url, DownloadContext& ctx);
};
