/*
 * Checks parseDuration and formatDuration against tables that pair a text with a signed 64-bit
 * count of nanoseconds. Parsing returns a duration and an error that tests false on success; the
 * refusing tests look at the error alone. The last test joins both functions: what the formatter
 * writes, the parser must read back to the same count.
 */
#include "process/Duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Its magnitude is one more than kMax, so negating it overflows. That is why 9223372036854775808ns
// is refused below while the same digits after a minus sign are accepted.
constexpr std::int64_t kMinNanoseconds = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ParseCase {
  const char* text;
  std::int64_t nanoseconds;
};

TEST(ParseDurationTest, AcceptsSignsFractionsAndEveryUnit) {
  // A leading sign covers the whole sum: -1m30s is -90 s, not -60 s plus 30 s. The last case meets
  // the maximum exactly: 2562047 h and 47 min are 9223372020 s, and 16.854775807 s more give
  // 9223372036854775807 ns.
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"15s", 15'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"-2us", -2'000},
      {"2\u00B5s", 2'000},
      {"2\u03BCs", 2'000},
      {"7ns", 7},
      {"1.5h", 5'400'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"-1m30s", -90'000'000'000},
      {"0.000000001s", 1},
      {"0.1234567891s", 123'456'789},  // digits below a nanosecond are dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMinNanoseconds},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    const auto [duration, error] = parseDuration(c.text);
    EXPECT_FALSE(error) << c.text << ": " << error.message();
    EXPECT_EQ(duration.count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDurationTest, RefusesMalformedUnitlessUnknownAndOverflowing) {
  // Parts that each fit must still be refused when their sum does not, as with the maximum
  // followed by 1ns.
  const char* const cases[] = {
      "",       "+",  "-",  "15",    "1.5",   "s",   ".s",  "-.s",   "1x",  "1S",     "1sec", "1h 30m",
      "1s2",    " 1s", "1s ", "1d",  "--1s",  "1..5s", "9223372036854775808ns", "2562048h",
      "-9223372036854775809ns", "9223372036854775807ns1ns",
      // Sums past the range, also where two halves of 2^64 would wrap to 0.
      "9223372036854775808ns9223372036854775808ns5s", "-9223372036854775808ns9223372036854775808ns",
      "9223372036854775808ns9223372036854775808ns", "2562047h2562047h",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(parseDuration(text).error) << '"' << text << '"';
  }
}

TEST(ParseDurationTest, ErrorNamesTheFault) {
  EXPECT_EQ(parseDuration("15").error.message(), "missing unit in duration \"15\"");
  EXPECT_EQ(parseDuration("1x").error.message(), "unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(parseDuration("").error.message(), "invalid duration \"\"");
}

TEST(FormatDurationTest, UsesTheCompactForm) {
  // From a second up, the smaller units stay even when they are zero, so 60 s becomes 1m0s.
  const struct {
    std::int64_t nanoseconds;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00B5s"},
      {1'500, "1.5\u00B5s"},
      {500'000'000, "500ms"},
      {1'234'567, "1.234567ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {15'000'000'000, "15s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMinNanoseconds, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(Duration{c.nanoseconds}), c.text) << c.nanoseconds;
  }
}

TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  // 1500 is written as 1.5 with the micro sign U+00B5, so the parser has to accept that spelling
  // besides us.
  for (const std::int64_t nanoseconds : {kMinNanoseconds, kMax, std::int64_t{-1}, std::int64_t{1'500}, std::int64_t{3'723'004'005'006}}) {
    const auto [duration, error] = parseDuration(formatDuration(Duration{nanoseconds}));
    EXPECT_FALSE(error) << nanoseconds;
    EXPECT_EQ(duration.count(), nanoseconds);
  }
}

}  // namespace
}  // namespace corvane
