/*
 * Works out how an image download can go on from what is already on disk, and keeps the on-disk
 * resume record in step with the in-memory plan. The expected digest and size are learnt first,
 * since planning reads them to judge the partial file, list the seeds and check the free space. A
 * strategy may then move the plan to a plain prefix or to segments written in place; both write
 * the disk before the plan's fields that say how to resume. An expected size of 0 means unknown
 * and turns segments off.
 */
#include "fetch/download_plan.h"

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "net/timeouts.h"
#include "store/free_space.h"
#include "store/partial_file.h"

namespace {

// The room the rest of the image needs, or for an image of unknown size the bound it may grow to.
bool check_room(const ImageDir& dir, DownloadPlan& plan, FetchResult& failure) {
  std::string error;
  const uint64_t size = plan.want.size;
  plan.limit = size;
  if (plan.resume.complete) return true;
  // Blocks the partial file holds take no more room when written again, whole or not.
  const uint64_t held = std::max(plan.in_place, std::min(size, partial_bytes_on_disk(dir)));
  // With size 1000, 300 bytes in place and 450 on disk, held is 450 and room for 550 is asked. A
  // size of 0 never enters here, so the subtraction cannot wrap.
  if (size > held && !check_free_space(dir, size - held, error)) {
    failure = fail(FetchCode::no_space, error);
    return false;
  }
  if (size > 0) return true;
  // Of unknown size, a body may only grow until the free-space margin is reached.
  if (!check_free_space(dir, 0, error)) {
    failure = fail(FetchCode::no_space, error);
    return false;
  }
  const uint64_t room = room_for_unknown_size(dir);
  const uint64_t offset = plan.resume.offset;
  // Saturates instead of wrapping: offset 200 with room 1000 gives 1200, while a sum past
  // UINT64_MAX becomes UINT64_MAX.
  plan.limit = room > UINT64_MAX - offset ? UINT64_MAX : offset + room;
  return true;
}

}  // namespace

bool learn_expected_image(const IndexEntry& entry, const HttpOptions& http,
                          const std::atomic<bool>& cancel, ExpectedImage& want,
                          std::string& error) {
  want.digest = entry.sha256;
  want.size = entry.size;
  if (entry.sha256_given) return true;
  std::string body;
  HttpResult r =
      http_get(entry.url + ".sha256", body, http, kChecksumDocumentTimeoutSeconds, 0, &cancel);
  // A cancel leaves `error` unset; the caller tells it from a failure by the cancel flag.
  if (r.aborted) return false;
  if (r.succeeded) {
    const std::string word = checksum_document_digest(body);
    if (!word.empty()) {
      if (word != entry.sha256) want.size = 0;
      want.digest = word;
      return true;
    }
  }
  if (is_usable_digest(entry.sha256)) return true;
  error = "cannot fetch " + entry.url + ".sha256: " + (r.succeeded ? std::string() : r.message);
  return false;
}

UrlScheme scheme_of(const std::string& url) {
  if (starts_with_nocase(url, "file:")) return UrlScheme::file;
  if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://"))
    return UrlScheme::http;
  return UrlScheme::other;
}

bool plan_download(const ImageDir& dir, const IndexEntry& entry, const ExpectedImage& want,
                   DownloadPlan& plan, FetchResult& failure) {
  plan = DownloadPlan{};
  // The plan only borrows the directory and the entry, so both must outlive it.
  plan.dir = &dir;
  plan.entry = &entry;
  plan.want = want;
  plan.scheme = scheme_of(entry.url);
  std::string error;
  if (!plan_resume(dir, want.digest, want.size, plan.resume, error)) {
    failure = write_failed(plan.resume.error_code, error);
    return false;
  }
  // A record that does not parse for this size leaves `segmented` false, and the bytes in place
  // are then counted from the resume offset.
  plan.segmented = want.size > 0 && plan.resume.segmented &&
                   parse_segment_record(plan.resume.record_text, want.size, plan.layout);
  plan.in_place = plan.segmented ? bytes_in_place(plan.layout) : plan.resume.offset;
  // Listed first: blocks of the partial file count only where they already are.
  std::error_code ec;
  if (file_size_or_zero(dir.partial) > 0) plan.seeds.push_back(dir.partial);
  if (std::filesystem::exists(dir.image, ec)) plan.seeds.push_back(dir.image);
  return check_room(dir, plan, failure);
}

bool plan_from_prefix(DownloadPlan& plan, uint64_t prefix, FetchResult& failure) {
  const ImageDir& dir = *plan.dir;
  const std::string& digest = plan.want.digest;
  const uint64_t size = plan.want.size;
  std::string error;
  int code = 0;
  // Written before the cut: were the file cut first, a stop in between would leave a record
  // counting segments whole whose bytes are gone. A prefix that reaches the size leaves no segment
  // to record.
  if (prefix < size &&
      !write_segment_record(dir, digest, plan_segments(prefix, size, 1), error, code)) {
    failure = write_failed(code, error);
    return false;
  }
  if (!truncate_partial_file(dir, prefix, error)) {
    failure = write_failed(errno, error);
    return false;
  }
  FileError why;
  if (!write_file_atomic(dir.resume_record, digest + "\n", why)) {
    failure =
        write_failed(why.code, "cannot write " + dir.resume_record.string() + ": " + why.reason);
    return false;
  }
  plan.segmented = false;
  plan.resume.segmented = false;
  plan.resume.offset = prefix;
  plan.in_place = prefix;
  return true;
}

bool plan_in_place(DownloadPlan& plan, FetchResult& failure) {
  // An existing layout is kept with its whole segments; without a size there is nothing to divide.
  if (plan.segmented || plan.want.size == 0) return true;
  std::string error;
  int code = 0;
  plan.layout = plan_segments(0, plan.want.size, 1);
  if (!write_segment_record(*plan.dir, plan.want.digest, plan.layout, error, code)) {
    failure = write_failed(code, error);
    return false;
  }
  plan.segmented = true;
  plan.resume.segmented = true;
  plan.resume.offset = 0;
  plan.in_place = 0;
  return true;
}

void start_transfer_progress(FetchProgress& progress, const DownloadPlan& plan, uint64_t in_place) {
  progress.phase.store(FetchPhase::downloading);
  progress.total.store(plan.want.size);
  progress.resumed_from.store(in_place);
}

uint64_t transferred_bytes(const DownloadPlan& plan, const FetchProgress& progress) {
  const uint64_t size = file_size_or_zero(plan.dir->partial);
  const uint64_t kept = progress.resumed_from.load();
  // A file now shorter than what was kept gives 0 rather than wrapping: 1000 on disk with 300 kept
  // is 700, 200 with 300 kept is 0.
  return size > kept ? size - kept : 0;
}
