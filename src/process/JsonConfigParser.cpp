/*
 * Parses the whole JSON text first, then turns the members of its top-level object into config
 * values under lower-cased keys. Plain values and lists of them are kept; null, objects and lists
 * that hold anything but plain values become Other. Syntax errors name a line, found by counting
 * the line breaks before the place where the parser stopped.
 */
#include "process/JsonConfigParser.h"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "process/ConfigParsing.h"

namespace corvane {
namespace {

ConfigValue toConfigValue(const boost::json::value& value);

/// A list of plain values, each as its text; a list that holds others is no list here.
ConfigValue listOf(const boost::json::array& array) {
  std::vector<std::string> items;
  for (const boost::json::value& item : array) {
    const ConfigValue value = toConfigValue(item);
    // One such item decides for the whole list: [1, [2]] is Other, while an empty array stays a
    // list without items.
    if (value.kind == ConfigValue::Kind::List || value.kind == ConfigValue::Kind::Other) {
      return ConfigValue::ofOther();
    }
    items.push_back(readAsText(&value));
  }
  return ConfigValue::ofList(std::move(items));
}

ConfigValue toConfigValue(const boost::json::value& value) {
  switch (value.kind()) {
    // A double holds each whole number exactly only up to 2^53: 9007199254740993 becomes
    // 9007199254740992.
    case boost::json::kind::int64: return ConfigValue::ofFloat(static_cast<double>(value.get_int64()));
    case boost::json::kind::uint64: return ConfigValue::ofFloat(static_cast<double>(value.get_uint64()));
    case boost::json::kind::double_: return ConfigValue::ofFloat(value.get_double());
    case boost::json::kind::string: return ConfigValue::ofText(std::string(value.get_string()));
    case boost::json::kind::bool_: return ConfigValue::ofBoolean(value.get_bool());
    case boost::json::kind::array: return listOf(value.get_array());
    case boost::json::kind::null:
    case boost::json::kind::object: break;
  }
  return ConfigValue::ofOther();
}

std::size_t lineAt(std::string_view text, std::size_t offset) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size()));
  return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

}  // namespace

Result<ConfigMap> JsonConfigParser::parse(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code error;
  // write_some stops at the fault, so the characters it took tell the line.
  const std::size_t consumed = parser.write_some(text.data(), text.size(), error);
  // write_some reports no error for what follows a complete value, so without this test "{} x"
  // would be accepted.
  if (!error && parser.done() && consumed != text.size()) {
    return {{}, configSyntaxError(lineAt(text, consumed), "unexpected text after the top-level value")};
  }
  if (!error && !parser.done()) {
    parser.finish(error);  // the text ended inside the value
  }
  if (error) {
    return {{}, configSyntaxError(lineAt(text, consumed), error.message())};
  }
  // release() needs a complete document, which the checks above have established.
  const boost::json::value document = parser.release();
  if (!document.is_object()) {
    return {{}, configSyntaxError("the top level is not an object")};
  }
  ConfigMap map;
  for (const auto& member : document.get_object()) {
    // Keys that differ only in case share one entry, and the one visited last wins.
    map[lowerCased(member.key())] = toConfigValue(member.value());
  }
  return {std::move(map), {}};
}

}  // namespace corvane
