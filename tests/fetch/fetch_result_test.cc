/*
 * Checks a table of fetch outcomes against their exit codes, casting in 9 and -1 to show that
 * values without a row of their own give 1, like cancelled and failed.
 */
#include "fetch/fetch_result.h"

#include <gtest/gtest.h>

TEST(FetchCodeToExit, MapsEachCode) {
  const struct {
    FetchCode code;
    int exit_code;
  } cases[] = {
      {FetchCode::done, 0},
      {FetchCode::network_error, 4},
      {FetchCode::checksum_mismatch, 5},
      {FetchCode::no_space, 6},
      {FetchCode::cancelled, 1},
      {FetchCode::failed, 1},
      {static_cast<FetchCode>(9), 1},
      {static_cast<FetchCode>(-1), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.exit_code, static_cast<int>(fetch_code_to_exit(c.code)))
        << static_cast<int>(c.code);
}
