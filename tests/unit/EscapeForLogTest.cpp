#include "common/EscapeForLog.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EscapeForLogTest, EscapesControlBytesAndBackslashesOnly) {
  const struct {
    std::string_view text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"/2024-01-01/tokens/abc?x=1 \"quoted\" {json}", "/2024-01-01/tokens/abc?x=1 \"quoted\" {json}"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"\x01\x1b[31m\x1f\x7f", R"(\x01\x1b[31m\x1f\x7f)"},
      {std::string_view("a\0b", 3), R"(a\x00b)"},
      {"C:\\dir", R"(C:\\dir)"},
      {"\\n is no line feed", R"(\\n is no line feed)"},  // stays apart from an escaped line feed
      {"Gr\u00fc\u00dfe \u65e5 \U0001F600", "Gr\u00fc\u00dfe \u65e5 \U0001F600"},
      {"\xff\xfe", "\xff\xfe"},  // no control character: passes as it came
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForLog(c.text), c.expected) << c.expected;
  }
}

TEST(EscapeForLogTest, LeavesOutWhatPassesTheBoundAndSaysHowMuch) {
  const struct {
    std::string_view text;
    std::size_t maxBytes;
    const char* expected;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcdefgh", 4, "abcd[... 4 more bytes]"},
      {"\n\n\n\n\n", 2, R"(\n\n[... 3 more bytes])"},  // the bound counts input bytes, not escapes
      {"abc\u00fc", 4, "abc[... 2 more bytes]"},       // a character is never cut in two
      {"ab\U0001F600", 5, "ab[... 4 more bytes]"},
      {"abc", 0, "[... 3 more bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForLog(c.text, c.maxBytes), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace corvane
