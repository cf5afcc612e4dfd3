/*
 * Checks HclParser::parse, which turns configuration text into a map from key to a value tagged
 * with its kind, or returns an error. Tests of valid text go through parseOrFail and then look at
 * the map; tests of faulty text call the parser directly and compare the full message, most of
 * them with a line number.
 */
#include "process/HclParser.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// EXPECT is used since ASSERT returns without a value and cannot stand in a function that returns
// one. After a failure the caller therefore goes on with whatever map came back.
ConfigMap parseOrFail(std::string_view text) {
  auto [map, error] = HclParser::parse(text);
  EXPECT_FALSE(error) << error.message() << "\n" << text;
  return map;
}

TEST(HclParserTest, GivesEachLiteralItsKind) {
  const ConfigMap map = parseOrFail(R"(
port = 443
Max_Bandwidth = 800
ratio = 0.5
big = 1e3
negative = -7
hex = 0x1F
allowed_bandwidth = "80%"
tlsEnabled = true
free_users_allowed = false
"quoted key" = "v"
)");
  // Keys are looked up in lower case, whatever their spelling in the text: Max_Bandwidth is found
  // as max_bandwidth. 1e3 counts as Float although its value is whole.
  const struct {
    const char* key;
    ConfigValue::Kind kind;
  } kinds[] = {
      {"port", ConfigValue::Kind::Integer},       {"max_bandwidth", ConfigValue::Kind::Integer},
      {"ratio", ConfigValue::Kind::Float},        {"big", ConfigValue::Kind::Float},
      {"negative", ConfigValue::Kind::Integer},   {"hex", ConfigValue::Kind::Integer},
      {"allowed_bandwidth", ConfigValue::Kind::Text}, {"tlsenabled", ConfigValue::Kind::Boolean},
      {"free_users_allowed", ConfigValue::Kind::Boolean}, {"quoted key", ConfigValue::Kind::Text},
  };
  ASSERT_EQ(map.size(), std::size(kinds));
  for (const auto& k : kinds) {
    ASSERT_TRUE(map.count(k.key)) << k.key;
    EXPECT_EQ(map.at(k.key).kind, k.kind) << k.key;
  }
  EXPECT_EQ(map.at("port").integer, 443);
  EXPECT_EQ(map.at("negative").integer, -7);
  EXPECT_EQ(map.at("hex").integer, 31);
  EXPECT_DOUBLE_EQ(map.at("ratio").number, 0.5);
  EXPECT_DOUBLE_EQ(map.at("big").number, 1000.0);
  EXPECT_EQ(map.at("allowed_bandwidth").text, "80%");
  EXPECT_TRUE(map.at("tlsenabled").boolean);
}

TEST(HclParserTest, DecodesStringEscapes) {
  // The raw literal hands the backslashes to the parser undecoded, while the compiler decodes
  // those in the expected text. ${var.x} is kept as plain text.
  const ConfigMap map = parseOrFail(R"(s = "a\"b\\c\n\t\u00e9\U0001F600 ${var.x}")");
  EXPECT_EQ(map.at("s").text, "a\"b\\c\n\t\u00e9\U0001F600 ${var.x}");
}

TEST(HclParserTest, SkipsAllThreeCommentForms) {
  // The block comment hides b and ends in the middle of a line, and c after it must still be read.
  // That leaves two keys.
  const ConfigMap map = parseOrFail(
      "# hash\n"
      "a = 1 // after a value\n"
      "/* block\n"
      "   b = 2\n"
      "*/ c = \"# not a comment\"\n");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").integer, 1);
  EXPECT_EQ(map.at("c").text, "# not a comment");
}

TEST(HclParserTest, ReadsHeredocs) {
  const ConfigMap map = parseOrFail(
      "plain = <<EOF\n"
      "  first\n"
      "second\n"
      "EOF\n"
      "indented = <<-EOT\n"
      "    one\n"
      "\n"
      "      two\n"
      "    EOT\n"
      "after = 1\n");
  EXPECT_EQ(map.at("plain").text, "  first\nsecond\n");
  // Four spaces come off each indented line, so "two" keeps two of its six. The empty line does
  // not lower that to zero.
  EXPECT_EQ(map.at("indented").text, "one\n\n  two\n");
  EXPECT_EQ(map.at("after").integer, 1);
}

TEST(HclParserTest, KeepsNestedValuesAsOther) {
  const ConfigMap map = parseOrFail(R"(
list = [1, "two", [3], { four = 4 },]
object = { inner = "x", deeper { z = 1 } }
block { port = 1 }
labelled "a" "b" {
  port = 2
}
port = 443
)");
  for (const char* key : {"list", "object", "block", "labelled"}) {
    ASSERT_TRUE(map.count(key)) << key;
    EXPECT_EQ(map.at(key).kind, ConfigValue::Kind::Other) << key;
  }
  EXPECT_EQ(map.at("port").integer, 443);  // a nested port does not leak to the top level
  EXPECT_EQ(map.size(), 5u);
}

TEST(HclParserTest, SyntaxErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"a = 1\nb = \n", "line 3: expected a value, found the end of the file"},
      {"a = 1\nb 2\n", "line 2: expected \"=\" or a block after \"b\", found \"2\""},
      {"a = 1\n\nb = \"open\n", "line 3: string not terminated"},
      {"a = \"\\q\"", "line 1: unknown escape sequence \\q"},
      {"a = \"\\u12\"", "line 1: escape \\u needs 4 hexadecimal digits"},
      {"a = 1\n/* open", "line 2: comment not terminated"},
      {"a = 1\nb = <<EOF\ntext\n", "line 2: heredoc not terminated by \"EOF\""},
      {"a = [1, 2\n", "line 2: expected \",\" or \"]\", found the end of the file"},
      {"a = { b = 1\n", "line 2: expected a key or \"}\", found the end of the file"},
      {"a = yes", "line 1: expected a value, found \"yes\""},
      {"= 1", "line 1: expected a key, found \"=\""},
      {"a = 1.2.3", "line 1: invalid number \"1.2.3\""},
      {"a = 99999999999999999999", "line 1: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    const auto [map, error] = HclParser::parse(c.text);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error.message(), std::string("While parsing config: ") + c.message) << c.text;
  }
}

TEST(HclParserTest, RefusesHostileNestingWithoutCrashing) {
  // The brackets are never closed, so the depth limit has to strike before the end of the text is
  // reached. Recursion without such a limit could exhaust the stack.
  const std::string deep = "a = " + std::string(100000, '[');
  const auto [map, error] = HclParser::parse(deep);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "While parsing config: values nested too deeply");
}

}  // namespace
}  // namespace corvane
