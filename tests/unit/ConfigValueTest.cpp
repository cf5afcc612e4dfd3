/*
 * Checks how a config value of each kind reads as an integer, a text or a boolean. A null pointer,
 * or a kind that does not convert, gives 0, an empty text or false and no error, so the result
 * alone does not tell a caller whether a real value was there.
 */
#include "process/ConfigValue.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

// Expected for NaN and for floats beyond the 64-bit range, where a plain C++ cast would be
// undefined behaviour.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ConfigValueTest, ReadsAsInteger) {
  // Text must be a number as a whole, with the base taken from its prefix: "017" is octal, 1 * 8 +
  // 7 = 15. A leading space, a trailing letter, a fraction or a value one past the maximum gives
  // 0, not a partial result.
  const struct {
    ConfigValue value;
    std::int64_t expected;
  } cases[] = {
      {ConfigValue::ofInteger(-42), -42},
      {ConfigValue::ofFloat(8000.0), 8000},
      {ConfigValue::ofFloat(7.9), 7},  // truncated toward zero
      {ConfigValue::ofFloat(-7.9), -7},
      {ConfigValue::ofFloat(1e19), kMin},  // outside the range: no silent clamping to a plausible value
      {ConfigValue::ofFloat(std::numeric_limits<double>::quiet_NaN()), kMin},
      {ConfigValue::ofText("443"), 443},
      {ConfigValue::ofText("-12"), -12},
      {ConfigValue::ofText("+12"), 12},
      {ConfigValue::ofText("0x1F"), 31},
      {ConfigValue::ofText("0o17"), 15},
      {ConfigValue::ofText("017"), 15},
      {ConfigValue::ofText("0b101"), 5},
      {ConfigValue::ofText("1.5"), 0},
      {ConfigValue::ofText(" 443"), 0},
      {ConfigValue::ofText("443x"), 0},
      {ConfigValue::ofText("9223372036854775808"), 0},
      {ConfigValue::ofText(""), 0},
      {ConfigValue::ofBoolean(true), 1},
      {ConfigValue::ofBoolean(false), 0},
      {ConfigValue::ofOther(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAsInteger(&c.value), c.expected) << "text \"" << c.value.text << "\" number " << c.value.number;
  }
  EXPECT_EQ(readAsInteger(nullptr), 0);
}

TEST(ConfigValueTest, ReadsAsText) {
  // Floats are written out in plain decimals, so 1e-7 gets seven places and no exponent. A boolean
  // has no text form here and reads as empty.
  const struct {
    ConfigValue value;
    const char* expected;
  } cases[] = {
      {ConfigValue::ofText("80%"), "80%"},
      {ConfigValue::ofFloat(80000000.0), "80000000"},  // never "8e+07"
      {ConfigValue::ofFloat(1e21), "1000000000000000000000"},
      {ConfigValue::ofFloat(0.1), "0.1"},
      {ConfigValue::ofFloat(-2.5), "-2.5"},
      {ConfigValue::ofFloat(1e-7), "0.0000001"},
      {ConfigValue::ofFloat(std::numeric_limits<double>::infinity()), "+Inf"},
      {ConfigValue::ofInteger(-330), "-330"},
      {ConfigValue::ofBoolean(true), ""},
      {ConfigValue::ofOther(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAsText(&c.value), c.expected);
  }
  EXPECT_EQ(readAsText(nullptr), "");
}

TEST(ConfigValueTest, ReadsAsBoolean) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    const ConfigValue value = ConfigValue::ofText(text);
    EXPECT_TRUE(readAsBoolean(&value)) << text;
  }
  // Unknown words read as false just like the real spellings of false, and mixed case such as
  // "tRUE" is not accepted.
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " true", ""}) {
    const ConfigValue value = ConfigValue::ofText(text);
    EXPECT_FALSE(readAsBoolean(&value)) << text;
  }
  // Any integer but 0 counts as true, negative ones included, while a float is false even at 1.0.
  const struct {
    ConfigValue value;
    bool expected;
  } cases[] = {
      {ConfigValue::ofBoolean(true), true},
      {ConfigValue::ofBoolean(false), false},
      {ConfigValue::ofInteger(2), true},
      {ConfigValue::ofInteger(-1), true},
      {ConfigValue::ofInteger(0), false},
      {ConfigValue::ofFloat(1.0), false},  // so a JSON 1 is not a boolean
      {ConfigValue::ofOther(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAsBoolean(&c.value), c.expected) << static_cast<int>(c.value.kind);
  }
  EXPECT_FALSE(readAsBoolean(nullptr));
}

}  // namespace
}  // namespace corvane
