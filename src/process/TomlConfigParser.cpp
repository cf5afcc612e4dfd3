#include "process/TomlConfigParser.h"

#include <toml++/toml.h>

#include <string>

#include "process/ConfigParsing.h"

namespace corvane {
namespace {

ConfigValue toConfigValue(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return ConfigValue::ofInteger(node.as_integer()->get());
    case toml::node_type::floating_point: return ConfigValue::ofFloat(node.as_floating_point()->get());
    case toml::node_type::string: return ConfigValue::ofText(node.as_string()->get());
    case toml::node_type::boolean: return ConfigValue::ofBoolean(node.as_boolean()->get());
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
    return {{}, configSyntaxError(error.source().begin.line, error.description())};
  }
  ConfigMap map;
  for (const auto& [key, node] : table) {
    map[lowerCased(key.str())] = toConfigValue(node);
  }
  return {std::move(map), {}};
}

}  // namespace corvane
