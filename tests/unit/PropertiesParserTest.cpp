/*
 * Feeds small properties texts to the parser and compares the resulting map of keys to values, or
 * the error, with what is expected. Tables of one-entry texts go through a helper that also checks
 * that there is exactly one entry and that it is of the text kind. Texts that may hold several
 * entries, or must fail, call the parser directly.
 */
#include "process/PropertiesParser.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

/// The single entry that `text` holds, as key and text.
std::pair<std::string, std::string> onlyEntry(std::string_view text) {
  const auto [map, error] = PropertiesParser::parse(text);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(map.size(), 1u) << text;
  // The expectation above does not end the function, so this return keeps begin() from being
  // dereferenced on an empty map.
  if (map.size() != 1) {
    return {};
  }
  EXPECT_EQ(map.begin()->second.kind, ConfigValue::Kind::Text);
  return {map.begin()->first, map.begin()->second.text};
}

// Blanks, "=" or ":" can end a key, and blanks around the separator are dropped while those
// closing the value stay. Keys come out in lower case, and an empty key is still an entry.
TEST(PropertiesParserTest, SplitsKeyAndValue) {
  const struct {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"port=443", "port", "443"},
      {"port = 443", "port", "443"},
      {"port: 443", "port", "443"},
      {"port 443", "port", "443"},
      {"  port\t\f443", "port", "443"},
      {"port  =  = 443", "port", "= 443"},  // only the first separator is one
      {"port:=443", "port", "=443"},
      {"port", "port", ""},
      {"port =", "port", ""},
      {"Port=443", "port", "443"},
      {"allowed_bandwidth=80%", "allowed_bandwidth", "80%"},
      {"key=value with trailing blanks  ", "key", "value with trailing blanks  "},
      {"a\\=b\\:c\\ d=e", "a=b:c d", "e"},
      {"=orphan", "", "orphan"},
  };
  for (const auto& c : cases) {
    const auto [key, value] = onlyEntry(c.text);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(PropertiesParserTest, DecodesEscapes) {
  // The raw strings hand the backslashes to the parser as they stand. In the plain last row the
  // compiler has already turned the escapes into characters.
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {R"(k=a\tb\nc\rd\fe)", "a\tb\nc\rd\fe"},
      {R"(k=back\\slash)", "back\\slash"},
      {R"(k=\q\#\!)", "q#!"},
      {R"(k=\u00e9t\u00E9)", "\u00e9t\u00e9"},
      {R"(k=\ud83d\ude00)", "\U0001F600"},  // a surrogate pair is one character
      {R"(k=\ud83d)", "\uFFFD"},
      {"k=\u00e9t\u00e9 \u65e5\u672c", "\u00e9t\u00e9 \u65e5\u672c"},  // UTF-8 passes unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onlyEntry(c.text).second, c.value) << c.text;
  }
}

TEST(PropertiesParserTest, JoinsContinuationLines) {
  // The next line loses its leading blanks, but a blank before the backslash stays: "one \" and "
  // two" give "one two". LF, CR LF and a lone CR each end a line.
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"k=one \\\n    two", "one two"},
      {"k=one\\\r\n  two\\\r  three", "onetwothree"},
      {"k=a\\\\\nb=2", "a\\"},          // an even count is an escaped backslash, not a continuation
      {"k=a\\\\\\\n b", "a\\b"},        // three: one escaped backslash, then a continuation
      {"k=a\\\n# not a comment", "a# not a comment"},
      {"k=last\\", "last"},              // a continuation at the end of the text ends the entry
  };
  for (const auto& c : cases) {
    // One row holds a second entry, b=2, so the helper for single entries does not fit here.
    const auto [map, error] = PropertiesParser::parse(c.text);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(map.count("k")) << c.text;
    EXPECT_EQ(map.at("k").text, c.value) << c.text;
  }
}

TEST(PropertiesParserTest, SkipsCommentsAndBlankLinesAndKeepsTheLastDuplicate) {
  const auto [map, error] = PropertiesParser::parse(
      "# comment\n"
      "   ! another comment \\\n"
      "port=1\n"
      "\n"
      "   \t\n"
      "PORT=2\r\n"
      "max_bandwidth = 800\n");
  ASSERT_FALSE(error);
  // Keys differing only in case are one key, so five lines of comments, blanks and duplicates
  // leave two entries.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("port").text, "2");
  EXPECT_EQ(map.at("max_bandwidth").text, "800");
}

TEST(PropertiesParserTest, MalformedUnicodeEscapeNamesTheLine) {
  // The escape is cut short by the line end, holds a non-hex digit, or stands in a key; lines
  // count from 1.
  for (const char* text : {"a=1\nb=\\u12\n", "a=1\nb=\\u12G4", "a=1\n\\uZZZZ=1"}) {
    const auto [map, error] = PropertiesParser::parse(text);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error.message(), "While parsing config: line 2: malformed \\uXXXX escape") << text;
  }
}

}  // namespace
}  // namespace corvane
