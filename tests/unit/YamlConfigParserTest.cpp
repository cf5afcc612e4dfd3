/*
 * Checks how YAML text becomes typed configuration values, at two levels. resolvePlainScalar is
 * given a single unquoted scalar and decides its kind from the spelling alone, while parse reads a
 * whole document and returns a map together with an error. Quotes, tags and block style matter
 * only to parse, where they can override what the spelling suggests. The remaining tests cover how
 * input ends: open quotes, closed scalars and documents without content.
 */
#include "process/YamlConfigParser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

using Kind = ConfigValue::Kind;

TEST(YamlConfigParserTest, ResolvesPlainScalarsByTheCoreSchema) {
  const struct {
    const char* text;
    Kind kind;
    // Holds the expected number for Integer rows and 1 or 0 for Boolean rows; in rows of other
    // kinds the 0 is filler and is not compared.
    std::int64_t integer;
  } cases[] = {
      {"true", Kind::Boolean, 1},   {"True", Kind::Boolean, 1},   {"TRUE", Kind::Boolean, 1},
      {"false", Kind::Boolean, 0},  {"False", Kind::Boolean, 0},  {"FALSE", Kind::Boolean, 0},
      {"yes", Kind::Text, 0},       {"on", Kind::Text, 0},        {"tRUE", Kind::Text, 0},
      {"443", Kind::Integer, 443},  {"-12", Kind::Integer, -12},  {"+12", Kind::Integer, 12},
      {"0443", Kind::Integer, 443},  // decimal despite the leading zero
      {"0x1F", Kind::Integer, 31},  {"0o17", Kind::Integer, 15},  {"0b101", Kind::Integer, 5},
      {"0x", Kind::Text, 0},        {"0xZZ", Kind::Text, 0},      {"1_000", Kind::Text, 0},
      {"9223372036854775807", Kind::Integer, 9223372036854775807},
      {"9223372036854775808", Kind::Float, 0},  // too large for an integer, still a number
      {"1.5", Kind::Float, 0},      {"-.5", Kind::Float, 0},      {"1e3", Kind::Float, 0},
      {"1.", Kind::Float, 0},       {"6.02E+23", Kind::Float, 0}, {".inf", Kind::Float, 0},
      {"-.Inf", Kind::Float, 0},    {".NaN", Kind::Float, 0},     {"1e", Kind::Text, 0},
      {".", Kind::Text, 0},         {"1.2.3", Kind::Text, 0},     {"80%", Kind::Text, 0},
      {"15s", Kind::Text, 0},       {"2001-12-14", Kind::Text, 0},
      {"null", Kind::Other, 0},     {"Null", Kind::Other, 0},     {"NULL", Kind::Other, 0},
      {"~", Kind::Other, 0},        {"", Kind::Other, 0},         {"nULL", Kind::Text, 0},
  };
  for (const auto& c : cases) {
    const ConfigValue value = YamlConfigParser::resolvePlainScalar(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    if (c.kind == Kind::Integer) {
      EXPECT_EQ(value.integer, c.integer) << c.text;
    }
    if (c.kind == Kind::Boolean) {
      EXPECT_EQ(value.boolean, c.integer == 1) << c.text;
    }
  }
  // The table checks only the kind of floats, so these two lines check the value as well,
  // including the sign and a missing leading digit.
  EXPECT_DOUBLE_EQ(YamlConfigParser::resolvePlainScalar("-.5").number, -0.5);
  EXPECT_TRUE(std::isinf(YamlConfigParser::resolvePlainScalar("-.Inf").number));
}

TEST(YamlConfigParserTest, QuotedAndStringTaggedScalarsStayText) {
  const auto [map, error] = YamlConfigParser::parse(
      "plain: 0x10\n"
      "double: \"0x10\"\n"
      "single: 'true'\n"
      "tagged: !!str 443\n"
      "literal: |\n"
      "  443\n"
      "int_tag: !!int 443\n"
      "nothing:\n"
      "nested: {a: 1}\n"
      "list: [1, 2]\n"
      "Mixed_Case: 1\n");
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(map.at("plain").kind, Kind::Integer);
  EXPECT_EQ(map.at("double").text, "0x10");
  EXPECT_EQ(map.at("single").kind, Kind::Text);
  EXPECT_EQ(map.at("tagged").kind, Kind::Text);
  // A literal block keeps its final line break, and its digits stay text although a plain 443
  // would be an integer.
  EXPECT_EQ(map.at("literal").text, "443\n");
  EXPECT_EQ(map.at("int_tag").kind, Kind::Integer);
  // A key without a value still gets an entry, of the same kind as a nested mapping.
  EXPECT_EQ(map.at("nothing").kind, Kind::Other);
  EXPECT_EQ(map.at("nested").kind, Kind::Other);
  EXPECT_EQ(map.at("list").kind, Kind::List);
  EXPECT_EQ(map.at("list").items, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(map.count("mixed_case"));
}

TEST(YamlConfigParserTest, AQuotedScalarLeftOpenAtTheEndIsASyntaxError) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"max_bandwidth: 800\nallowed_bandwidth: \"80%\n", "While parsing config: line 3: "},
      {"max_bandwidth: 800\nallowed_bandwidth: '80%\n", "While parsing config: line 3: "},
      {"allowed_bandwidth: \"80%\r\n\n", "While parsing config: line 3: "},
      {"allowed_bandwidth: \"80\\\"\n", "While parsing config: line 2: "},  // the quote is escaped
      {"allowed_bandwidth: \"80%", "While parsing config: line 1: "},
  };
  for (const auto& c : cases) {
    const auto [map, error] = YamlConfigParser::parse(c.text);
    ASSERT_TRUE(error) << c.text << " read as \"" << map.at("allowed_bandwidth").text << "\"";
    // rfind with position 0 tests for a prefix, leaving the rest of the message free.
    EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.message();
  }
}

// These inputs resemble the failing ones but are complete. A doubled single quote stands for one
// quote, a line break inside double quotes folds to a space, and a trailing comment or the "..."
// end marker is not part of the value.
TEST(YamlConfigParserTest, ClosedScalarsAtTheEndStillRead) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"value: \"80%\"\n", "80%"},
      {"value: 'it''s'\r\n", "it's"},
      {"value: \"a\n  b\"\n", "a b"},
      {"value: |\n  443\n", "443\n"},
      {"value: 80% # note\n\n", "80%"},
      {"value: 80%\n...\n", "80%"},
  };
  for (const auto& c : cases) {
    const auto [map, error] = YamlConfigParser::parse(c.text);
    ASSERT_FALSE(error) << c.text << ": " << error.message();
    EXPECT_EQ(map.at("value").text, c.value) << c.text;
  }
}

// A document with no content gives an empty map and no error, unlike a key without a value, which
// does leave an entry.
TEST(YamlConfigParserTest, AnEmptyDocumentSetsNothing) {
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    const auto [map, error] = YamlConfigParser::parse(text);
    EXPECT_FALSE(error) << text;
    EXPECT_TRUE(map.empty()) << text;
  }
}

}  // namespace
}  // namespace corvane
