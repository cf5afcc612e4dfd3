/*
 * Turns TOML text into a flat map of configuration values. The library parses the whole text
 * first, then each top-level entry is converted by its node type; arrays and their items convert
 * through two functions that call each other.
 */
#include "process/TomlConfigParser.h"

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "process/ConfigParsing.h"

namespace corvane {
namespace {

ConfigValue toConfigValue(const toml::node& node);

/// A list of plain values, each as its text; a list that holds others is no list here.
ConfigValue listOf(const toml::array& array) {
  std::vector<std::string> items;
  for (const toml::node& item : array) {
    const ConfigValue value = toConfigValue(item);
    // One nested array, table or date makes the whole array Other: [1, "b"] becomes a list of two
    // texts, [1, [2]] does not.
    if (value.kind == ConfigValue::Kind::List || value.kind == ConfigValue::Kind::Other) {
      return ConfigValue::ofOther();
    }
    items.push_back(readAsText(&value));
  }
  return ConfigValue::ofList(std::move(items));
}

ConfigValue toConfigValue(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return ConfigValue::ofInteger(node.as_integer()->get());
    case toml::node_type::floating_point: return ConfigValue::ofFloat(node.as_floating_point()->get());
    case toml::node_type::string: return ConfigValue::ofText(node.as_string()->get());
    case toml::node_type::boolean: return ConfigValue::ofBoolean(node.as_boolean()->get());
    case toml::node_type::array: return listOf(*node.as_array());
    default: break;
  }
  return ConfigValue::ofOther();
}

}  // namespace

Result<ConfigMap> TomlConfigParser::parse(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // toml++ counts lines from 1, so the number is passed on unchanged.
    return {{}, configSyntaxError(error.source().begin.line, error.description())};
  }
  ConfigMap map;
  for (const auto& [key, node] : table) {
    // Keys differing only in case share one entry, and the one visited later replaces the earlier.
    map[lowerCased(key.str())] = toConfigValue(node);
  }
  return {std::move(map), {}};
}

}  // namespace corvane
