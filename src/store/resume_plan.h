#pragma once

#include <cstdint>
#include <string>

#include "store/image_dir.h"

// How the download of one image starts, from what an earlier attempt left behind.
struct ResumePlan {
  uint64_t offset = 0;    // bytes already in "base.qcow2.part"; 0 for a fresh start
  bool complete = false;  // the partial file already holds every expected byte: verify it
  int error_code = 0;     // errno when the record could not be written
  // The record also says which segments of a download in segments are whole: the partial file
  // is resumed by them, not by its size (then `offset` is 0 and `complete` false).
  bool segmented = false;
  std::string record_text;
};

// Resumes when the resume record names `expected` and the partial file is a plain file that is
// not empty; otherwise
// deletes the partial file and writes the record for a fresh start. False, with `error`, only
// when that record cannot be written ("cannot write <path>: <reason>"). `expected_size` 0 means
// unknown.
bool plan_resume(const ImageDir& dir, const std::string& expected, uint64_t expected_size,
                 ResumePlan& plan, std::string& error);

// Deletes the partial file and its resume record; errors are ignored.
void discard_partial(const ImageDir& dir);

// Deletes what a download that never kept a byte leaves: the resume record and an empty partial
// file, then, with `remove_dir`, the directory itself when nothing else is in it. Errors are
// ignored.
void discard_unstarted_download(const ImageDir& dir, bool remove_dir);
