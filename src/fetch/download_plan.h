#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/index_entry.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"
#include "net/http.h"
#include "store/image_dir.h"
#include "store/resume_plan.h"
#include "store/segment_record.h"

// The digest to verify against and the size it implies; 0 when unknown.
struct ExpectedImage {
  std::string digest;
  uint64_t size = 0;
};

// The checksum document beside the image wins over the index; the size is dropped when the two
// disagree, since the index then sizes another file. False with `error`, or on a cancel.
bool learn_expected_image(const IndexEntry& entry, const HttpOptions& http,
                          const std::atomic<bool>& cancel, ExpectedImage& want, std::string& error);

// How a URL is reached: a file of this machine's, or over HTTP(S).
enum class UrlScheme { file, http, other };
UrlScheme scheme_of(const std::string& url);

// What a download strategy works from: the image it must bring, what an earlier attempt left in
// the partial file, the files whose blocks it may reuse, and how the URL is reached.
struct DownloadPlan {
  const ImageDir* dir = nullptr;
  const IndexEntry* entry = nullptr;
  ExpectedImage want;
  ResumePlan resume;
  SegmentLayout layout;    // when `segmented`: the segments and which of them are whole
  bool segmented = false;  // the partial file is resumed by its whole segments
  uint64_t in_place = 0;   // image bytes the partial file holds that a resume keeps
  uint64_t limit = 0;      // the most the partial file may hold: the size, or room on the disk
  std::vector<std::filesystem::path> seeds;  // files a delta may take blocks from, in order
  UrlScheme scheme = UrlScheme::other;
};

// Plans the download of `want` into the partial file of `dir` from what is on disk, and checks
// that the bytes not yet in place fit. False with `failure` (no space, an unwritable record).
bool plan_download(const ImageDir& dir, const IndexEntry& entry, const ExpectedImage& want,
                   DownloadPlan& plan, FetchResult& failure);

// Turns a download in segments into one that resumes from its first `prefix` bytes, each step
// leaving a record that a resume reads right: no segment past `prefix` counted whole, the file
// cut there, then the record of the digest alone. False with `failure`.
bool plan_from_prefix(DownloadPlan& plan, uint64_t prefix, FetchResult& failure);

// Marks the partial file of `plan` as written at any place: recorded as segments none of which
// is whole yet, so that a run that goes on another way fetches every byte again in place.
bool plan_in_place(DownloadPlan& plan, FetchResult& failure);

// Shows a transfer into the partial file of `plan` that begins with `in_place` bytes kept.
void start_transfer_progress(FetchProgress& progress, const DownloadPlan& plan, uint64_t in_place);

// The image bytes a transfer that began with `progress.resumed_from` kept has brought.
uint64_t transferred_bytes(const DownloadPlan& plan, const FetchProgress& progress);
