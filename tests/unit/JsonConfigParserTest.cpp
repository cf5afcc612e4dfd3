/*
 * Feeds JSON text to JsonConfigParser::parse and checks both halves of its result, the map of
 * typed values and the error. One test pins the kind given to each sort of value, the other pins
 * which texts are refused and with what message.
 */
#include "process/JsonConfigParser.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Kind = ConfigValue::Kind;

TEST(JsonConfigParserTest, EveryNumberIsAFloat) {
  // Keys come back in lower case, so "Port" is looked up as "port". A list of plain items is a
  // List, while a list inside a list makes the outer one Other.
  const auto [map, error] = JsonConfigParser::parse(
      R"({"Port": 443, "max": 18446744073709551615, "neg": -8, "ratio": 0.5, "text": "80%",
          "tls": true, "none": null, "list": [1, "a"], "nested": [[1]], "object": {"a": 1}})");
  ASSERT_FALSE(error) << error.message();
  const struct {
    const char* key;
    Kind kind;
  } kinds[] = {{"port", Kind::Float},  {"max", Kind::Float}, {"neg", Kind::Float},
               {"ratio", Kind::Float}, {"text", Kind::Text}, {"tls", Kind::Boolean},
               {"none", Kind::Other},  {"list", Kind::List}, {"nested", Kind::Other}, {"object", Kind::Other}};
  // Catches extra entries, which the lookups in the loop below would not notice.
  ASSERT_EQ(map.size(), std::size(kinds));
  for (const auto& k : kinds) {
    EXPECT_EQ(map.at(k.key).kind, k.kind) << k.key;
  }
  EXPECT_DOUBLE_EQ(map.at("port").number, 443.0);
  EXPECT_DOUBLE_EQ(map.at("neg").number, -8.0);
  EXPECT_EQ(map.at("list").items, (std::vector<std::string>{"1", "a"}));
}

TEST(JsonConfigParserTest, RefusesAnythingButOneObject) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{} {}", "line 1: unexpected text after the top-level value"},
      {"{}\n\n3", "line 3: unexpected text after the top-level value"},
      {"[1, 2]", "the top level is not an object"},
      {"\"text\"", "the top level is not an object"},
      {"{\n\"a\": }", "line 2: syntax error"},
      {"{\"a\": 1,", "line 1: incomplete JSON"},
  };
  for (const auto& c : cases) {
    const auto [map, error] = JsonConfigParser::parse(c.text);
    EXPECT_EQ(error.message(), std::string("While parsing config: ") + c.message) << c.text;
  }
  EXPECT_FALSE(JsonConfigParser::parse("\n {\"a\": 1}\n\n").error);  // surrounding blanks are fine
}

}  // namespace
}  // namespace corvane
