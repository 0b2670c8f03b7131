#pragma once

#include <atomic>
#include <cstdint>

#include <string>

// What a download that reuses blocks of the files on disk is for: the line it starts with names
// it, and only an update is one "by delta".
enum class DeltaPurpose : int32_t {
  update = 0,  // an older image of other bytes is installed
  resume = 1,  // nothing installed; a partial download of these bytes goes on
  repair = 2,  // the installed image's own bytes, some damaged
};

enum class FetchPhase : int32_t {
  idle = 0,
  checking = 1,
  downloading = 2,
  verifying = 3,
};

// Shared between one download worker and one observer; every field has a single writer.
struct FetchProgress {
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
  std::atomic<FetchPhase> phase{FetchPhase::idle};
  std::atomic<bool> waiting_for_lock{false};  // another launcher holds the image directory
  std::atomic<uint64_t> resumed_from{0};      // offset of a resumed download; 0 for a fresh one
  // A delta update: set once its plan is known, with the image's bytes it reuses and fetches.
  std::atomic<bool> delta_planned{false};
  std::atomic<uint64_t> delta_reused{0};
  std::atomic<uint64_t> delta_fetching{0};
  std::atomic<uint64_t> delta_image_size{0};
  std::atomic<int32_t> delta_purpose{0};  // a DeltaPurpose, stored before `delta_planned`
  // Why a delta update gave way to the whole download (a DeltaFallback); 0 while it did not.
  std::atomic<int32_t> delta_fallback{0};
  // The retry being waited for: `retry_attempt` (2 for the first retry) is stored last, so an
  // observer that sees it change reads the other three of the same retry.
  std::atomic<int32_t> retry_failure{0};  // a TransferFailure
  std::atomic<int64_t> retry_status{0};   // its HTTP status, 0 when none
  std::atomic<int64_t> retry_wait_ms{0};
  std::atomic<int32_t> retry_attempts{0};  // attempts in all
  std::atomic<int32_t> retry_attempt{0};   // 0 until a first retry is due
  // Lines for the user as they happen (a mirror passed by, a way of downloading that gave way):
  // each is written before `notices_posted` counts it and never changed after; one past the
  // last place stays in the result's notice only.
  static constexpr int kNoticePlaces = 4;
  std::string notices[kNoticePlaces];
  std::atomic<int32_t> notices_posted{0};
};
