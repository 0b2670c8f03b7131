/*
 * Follows the transfer options from text to transfer settings: parse_rate reads a rate, set_option
 * checks a value and stores it in Options::transfer, and http_options hands the stored values on.
 * A refused value must leave the stored ones alone and explain itself in the error text.
 */
#include "cli/transfer_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/option_table.h"
#include "cli/options.h"

namespace {

TEST(TransferOptions, RatesInCurlNotation) {
  // K, M and G multiply by 2^10, 2^20 and 2^30, so 500K is 512000; blanks, signs, fractions and a
  // second letter are refused. The last two rows overflow by the least possible amount:
  // 18446744073709551616 is 2^64, and 17179869184G is 2^34 times 2^30, the same number.
  const struct {
    const char* text;
    uint64_t rate;  // 0: refused
  } cases[] = {
      {"1", 1},
      {"500K", 500 << 10},
      {"500k", 500 << 10},
      {"20M", 20 << 20},
      {"2g", uint64_t{2} << 30},
      {"18446744073709551615", UINT64_MAX},
      {"0", 0},
      {"0K", 0},
      {"5Q", 0},
      {"", 0},
      {"K", 0},
      {"-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5KB", 0},
      {"1.5M", 0},
      {"18446744073709551616", 0},
      {"17179869184G", 0},
  };
  for (const auto& c : cases) {
    uint64_t rate = 0;
    // Zero can serve as the mark for a refusal because a rate of 0 is itself refused.
    EXPECT_EQ(c.rate != 0, parse_rate(c.text, rate)) << c.text;
    if (c.rate != 0) {
      EXPECT_EQ(c.rate, rate) << c.text;
    }
  }
}

TEST(TransferOptions, ValuesAreCheckedAndAFailureChangesNothing) {
  // Limits are tested on both sides: 1000 and 1001 retries, 86400 and 86401 seconds, 1 to 16
  // connections. "99999999999999999999" does not fit in 64 bits and must be refused, not wrapped.
  // The flags accept an empty value, and "--retries", which is no option, has to fail with an
  // error text as well.
  const struct {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"--retry", "0", true},
      {"--retry", "1000", true},
      {"--retry", "1001", false},
      {"--retry", "-1", false},
      {"--retry", "x", false},
      {"--retry", "", false},
      {"--retry-max-time", "0", true},
      {"--retry-max-time", "86400", true},
      {"--retry-max-time", "86401", false},
      {"--retry-max-time", "99999999999999999999", false},
      {"--limit-rate", "50M", true},
      {"--limit-rate", "0", false},
      {"--connections", "1", true},
      {"--connections", "16", true},
      {"--connections", "0", false},
      {"--connections", "17", false},
      {"--connections", "-1", false},
      {"--connections", "x", false},
      {"--connections", "", false},
      {"--netrc-file", "/x", true},
      {"--netrc-file", "", false},
      {"--quiet", "", true},
      {"-q", "", true},
      {"--verbose", "false", true},
      {"--verbose", "maybe", false},
      {"--retries", "3", false},
  };
  for (const auto& c : cases) {
    // New for each row, so the checks after a failure compare with the defaults: 3 retries and
    // nothing else set.
    Options all;
    const TransferOptions& options = all.transfer;
    std::string error;
    EXPECT_EQ(c.ok, set_option(all, c.name, c.value, error) == OptionOutcome::set)
        << c.name << c.value;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(3, options.retries);
      EXPECT_EQ(0, options.retry_max_seconds);
      EXPECT_EQ(0u, options.limit_rate);
      EXPECT_EQ(0, options.connections);
      EXPECT_FALSE(options.quiet || options.verbose);
    }
  }
}

TEST(TransferOptions, ReachTheTransferSettings) {
  Options options;
  std::string error;
  ASSERT_EQ(OptionOutcome::set, set_option(options, "--retry", "5", error));
  ASSERT_EQ(OptionOutcome::set, set_option(options, "--retry-max-time", "60", error));
  ASSERT_EQ(OptionOutcome::set, set_option(options, "--limit-rate", "2M", error));
  ASSERT_EQ(OptionOutcome::set, set_option(options, "--verbose", "", error));
  ASSERT_EQ(OptionOutcome::set, set_option(options, "--connections", "6", error));
  // Refused after 2M was stored: the rate checked further down is still 2 << 20, that is 2097152.
  EXPECT_EQ(OptionOutcome::bad_value, set_option(options, "--limit-rate", "5Q", error));
  EXPECT_EQ(
      "invalid --limit-rate value \"5Q\": expected bytes per second above 0, such as 500K, "
      "20M or 1G",
      error);
  EXPECT_EQ(OptionOutcome::unknown, set_option(options, "--nope", "1", error));
  EXPECT_EQ("unknown option --nope", error);
  const HttpOptions http = http_options(options);
  EXPECT_EQ(5, http.retries);
  EXPECT_EQ(60, http.retry_max_seconds);
  EXPECT_EQ(uint64_t{2} << 20, http.max_receive_rate);
  EXPECT_EQ(6, http.connections);
  // Here 0 can only mean that no number was chosen, since --connections refuses 0.
  EXPECT_EQ(0, http_options(Options()).connections);
  EXPECT_TRUE(static_cast<bool>(http.trace));
  EXPECT_FALSE(static_cast<bool>(http_options(Options()).trace));
  EXPECT_EQ(3, http_options(Options()).retries);
}

}  // namespace
