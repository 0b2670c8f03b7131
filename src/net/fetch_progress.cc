/*
 * Turns a download outcome into an exit code; cancelled and failed share 1.
 */
#include "net/fetch_progress.h"

int fetch_code_to_exit(FetchCode code) {
  switch (code) {
    case FetchCode::done:
      return 0;
    case FetchCode::network_error:
      return 4;
    case FetchCode::checksum_mismatch:
      return 5;
    case FetchCode::no_space:
      return 6;
    default:
      return 1;
  }
}
