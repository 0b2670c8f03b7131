/*
 * Translates a fetch outcome to the command's exit code; cancelled, failed and any value outside
 * the enum keep the general error set beforehand.
 */
#include "fetch/fetch_result.h"

#include "base/exit_code.h"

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
    default:
      break;
  }
  return exit;
}
