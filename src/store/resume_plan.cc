/*
 * Decides whether a download goes on from its partial file or starts afresh, and clears away what
 * an abandoned one leaves. The first word of the resume record ties the partial file to one image,
 * so a record that names another makes the bytes worthless and they are deleted.
 */
#include "store/resume_plan.h"

#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "store/segment_record.h"

namespace fs = std::filesystem;

bool plan_resume(const ImageDir& dir, const std::string& expected, uint64_t expected_size,
                 ResumePlan& plan, std::string& error) {
  const fs::path& part = dir.partial;
  const fs::path& record = dir.resume_record;
  plan = ResumePlan();
  std::string record_text;
  read_file(record, record_text);
  std::error_code ec;
  // Only a plain file is resumed: a link planted there is deleted, never written through.
  const bool plain = fs::symlink_status(part, ec).type() == fs::file_type::regular;
  if (plain && first_token(record_text) == expected) {
    const uint64_t size = file_size_or_zero(part);
    SegmentLayout layout;
    if (size > 0 && expected_size > 0 && parse_segment_record(record_text, expected_size, layout)) {
      plan.segmented = true;
      plan.record_text = record_text;
      return true;
    }
    // With 1000 bytes expected, a file of 400 resumes at 400, while one of 1000 or more is
    // complete and keeps offset 0. An unknown size can never count as complete.
    if (size > 0) {
      if (expected_size == 0 || size < expected_size)
        plan.offset = size;
      else
        plan.complete = true;
      return true;
    }
  }
  // The old bytes go before the new record is written, so that an interruption between the two
  // cannot leave them under the new name.
  fs::remove(part, ec);
  FileError why;
  if (!write_file_atomic(record, expected + "\n", why)) {
    error = "cannot write " + record.string() + ": " + why.reason;
    plan.error_code = why.code;
    return false;
  }
  return true;
}

void discard_partial(const ImageDir& dir) {
  std::error_code ec;
  fs::remove(dir.partial, ec);
  fs::remove(dir.resume_record, ec);
}

void discard_unstarted_download(const ImageDir& dir, bool remove_dir) {
  std::error_code ec;
  const bool has_partial = fs::exists(fs::symlink_status(dir.partial, ec));
  if (has_partial && file_size_or_zero(dir.partial) > 0) return;
  discard_partial(dir);
  // Fails, as it should, on a directory that holds anything else.
  if (remove_dir) fs::remove(dir.dir, ec);
}
