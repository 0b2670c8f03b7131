/*
 * Builds the results a fetch ends with, turns their codes into the process's exit codes, and
 * points a transfer at the fetch's progress counters.
 */
#include "fetch/fetch_result.h"

#include <utility>

#include "base/exit_code.h"
#include "store/partial_file.h"

ExitCode fetch_code_to_exit(FetchCode code) {
  ExitCode exit = ExitCode::error;
  switch (code) {
    case FetchCode::done:
      exit = ExitCode::ok;
      break;
    case FetchCode::network_error:
      exit = ExitCode::network;
      break;
    case FetchCode::checksum_mismatch:
      exit = ExitCode::checksum;
      break;
    case FetchCode::no_space:
      exit = ExitCode::disk_space;
      break;
    // `cancelled` and `failed` have no exit code of their own here and keep the general `error`
    // set above.
    default:
      break;
  }
  return exit;
}

FetchResult fail(FetchCode code, std::string message) {
  FetchResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

FetchResult cancelled() { return fail(FetchCode::cancelled, "cancelled"); }

FetchResult write_failed(int error_code, std::string message) {
  return fail(is_disk_full(error_code) ? FetchCode::no_space : FetchCode::failed,
              std::move(message));
}

// The result points into `progress`, which must therefore outlive the transfer.
TransferProgress transfer_of(FetchProgress& progress) {
  return TransferProgress{&progress.downloaded, &progress.total, &progress.cancel};
}
