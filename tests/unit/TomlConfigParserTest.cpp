/*
 * Parses one TOML document and checks which kind and value each key ends up with in the returned
 * map.
 */
#include "process/TomlConfigParser.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Kind = ConfigValue::Kind;

TEST(TomlConfigParserTest, IntegersAndFloatsKeepTheirKinds) {
  const auto [map, error] = TomlConfigParser::parse(
      "Port = 443\n"
      "hex = 0x1F\n"
      "ratio = 0.5\n"
      "allowed = \"80%\"\n"
      "tls = true\n"
      "when = 1979-05-27\n"
      "list = [1, 2]\n"
      "[section]\n"
      "port = 1\n");
  ASSERT_FALSE(error) << error.message();
  // The document spells this key "Port"; lookup succeeds in lower case because the parser folds
  // key names.
  EXPECT_EQ(map.at("port").kind, Kind::Integer);
  EXPECT_EQ(map.at("port").integer, 443);
  EXPECT_EQ(map.at("hex").integer, 31);
  EXPECT_EQ(map.at("ratio").kind, Kind::Float);
  EXPECT_EQ(map.at("allowed").text, "80%");
  EXPECT_EQ(map.at("tls").kind, Kind::Boolean);
  EXPECT_EQ(map.at("list").kind, Kind::List);
  EXPECT_EQ(map.at("list").items, (std::vector<std::string>{"1", "2"}));
  // Dates and tables keep an entry under their key, but with kind Other instead of a value.
  for (const char* key : {"when", "section"}) {
    EXPECT_EQ(map.at(key).kind, Kind::Other) << key;
  }
}

}  // namespace
}  // namespace corvane
