/*
 * Checks two integer parsers that return a value together with an error. parseIntegerLiteral reads
 * signed 64-bit numbers with an optional base prefix; parseUnsignedDecimal takes plain decimal
 * digits and a width in bits. Faults are either of syntax or of range, and the message quotes the
 * input.
 */
#include "common/IntegerLiteral.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

TEST(IntegerLiteralTest, ParsesEveryBaseAndSign) {
  // A leading 0 alone already means octal: 017 is 8 + 7 = 15, which is why 08 is a syntax fault
  // below. The sign comes before the prefix, as in -0x10.
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"0", 0},
      {"9000", 9000},
      {"-9000", -9000},
      {"+7", 7},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const auto [value, error] = parseIntegerLiteral(c.text);
    EXPECT_FALSE(error) << c.text << ": " << error.message();
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(IntegerLiteralTest, NamesSyntaxAndRangeFaults) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},  // syntax wins over range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIntegerLiteral(c.text).error.message(), c.message) << c.text;
  }
}

TEST(IntegerLiteralTest, UnsignedDecimalHonoursTheBitWidth) {
  // 4294967295 is 2^32 - 1, the last value that fits 32 bits; one more is a fault of range, not of
  // syntax.
  EXPECT_EQ(parseUnsignedDecimal("4294967295", 32).value, 4294967295u);
  EXPECT_EQ(parseUnsignedDecimal("4294967296", 32).error.message(), "parsing \"4294967296\": value out of range");
  EXPECT_EQ(parseUnsignedDecimal("18446744073709551615", 64).value, 18446744073709551615u);
  EXPECT_EQ(parseUnsignedDecimal("0x10", 64).error.message(), "parsing \"0x10\": invalid syntax");
}

}  // namespace
}  // namespace corvane
