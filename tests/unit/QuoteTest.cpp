/*
 * Pins the exact text that quoted and quotedCharacter give for plain, special and non-UTF-8 input.
 */
#include "common/Quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(QuoteTest, EscapesSpecialAndInvalidBytes) {
  const struct {
    // A view, since the NUL case needs its explicit length of 1; a bare literal would give an
    // empty view.
    std::string_view text;
    const char* expected;
  } cases[] = {
      {"", R"("")"},
      {"JSON", R"("JSON")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\x01", R"("a\tb\nc\x01")"},
      {"\u00e9\u65e5", "\"\u00e9\u65e5\""},  // valid UTF-8 stays as it is
      {"\xff\xc3", R"("\xff\xc3")"},           // bytes that are no UTF-8 are escaped
      {std::string_view("\0", 1), R"("\x00")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text), c.expected) << c.expected;
  }
}

// Only the delimiter is escaped: ' gets a backslash, " stays bare.
TEST(QuoteTest, QuotesOneCharacter) {
  EXPECT_EQ(quotedCharacter('c'), "'c'");
  EXPECT_EQ(quotedCharacter('\''), R"('\'')");
  EXPECT_EQ(quotedCharacter('"'), "'\"'");
  EXPECT_EQ(quotedCharacter('\n'), R"('\n')");
}

}  // namespace
}  // namespace corvane
