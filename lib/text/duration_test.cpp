/*
 * Holds the formatter and the parser to fixed texts and nanosecond counts, including both ends of
 * the signed 64-bit range, then runs texts through both in turn.
 */
#include "lib/text/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds in a millisecond and, below, in a second, so that the tables can state their counts
// as products.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000 * kMs;

TEST(DurationTest, FormatsAsGo) {
  // The rows pass through each change of unit. "1h0m0.004s" shows that zero minutes stay once
  // there are hours and that zeros after the point are kept. The last row has a magnitude one
  // larger than the row before it, too large for the signed type.
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2200 * 1000, "2.2ms"},
      {500 * kMs, "500ms"},
      {1500 * kMs, "1.5s"},
      {2 * kS, "2s"},
      {90 * kS, "1m30s"},
      {600 * kS, "10m0s"},
      {3600 * kS, "1h0m0s"},
      {3600 * kS + 4 * kMs, "1h0m0.004s"},
      {-2 * kS, "-2s"},
      {-1, "-1ns"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(DurationTest, ParsesAsGo) {
  // Units may come in any order: "10.5s4m" is 10.5 + 240 = 250.5 seconds. The long fraction of an
  // hour goes through a double and still has to come out as exactly 1200 seconds. In
  // "9223372036854775.807us" the whole part gives all but the last 807 nanoseconds of the largest
  // count.
  struct Case {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1.5s", 1500 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1004 * kMs},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13 * kMs},
      {"15m", 900 * kS},
      {"16h", 16 * 3600 * kS},
      {"3h30m", 12600 * kS},
      {"10.5s4m", 250500 * kMs},
      {"-2m3.4s", -123400 * kMs},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 1200 * kS},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The assertion ends the test on a failure, before d is dereferenced. Its message is evaluated
    // only then, so error() is called only when there is an error.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().What();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(DurationTest, ErrorsAreGoTexts) {
  // In "2s5" the first number is fine and the second lacks its unit, yet the message quotes the
  // whole input. Of the last three rows, 2^63 parses as a number and fails only for want of a
  // minus sign, the one ending in 809 exceeds the limit after its last digit is added, and the one
  // ending in 810 is stopped before that digit is multiplied in.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2s5", R"(time: missing unit in duration "2s5")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"5中", R"(time: unknown unit "\xe4\xb8\xad" in duration "5\xe4\xb8\xad")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().What(), c.error);
  }
}

TEST(DurationTest, RoundTrips) {
  // Each text is already in the form FormatDuration writes. An equivalent such as "5.s" would come
  // back as "5s" and can't stand here.
  for (const char* text : {"500ms", "2s", "1m30s", "10m0s", "1h0m0s", "1.5s", "-2s", "0s", "1.1\u00b5s"}) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(FormatDuration(*d), text);
  }
}

}  // namespace
}  // namespace korvel::text
