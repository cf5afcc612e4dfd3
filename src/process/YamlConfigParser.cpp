#include "process/YamlConfigParser.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "common/IntegerLiteral.h"
#include "process/ConfigParsing.h"

namespace corvane {
namespace {

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> candidates) {
  for (const std::string_view candidate : candidates) {
    if (text == candidate) {
      return true;
    }
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Consumes a run of digits and tells whether there was one.
bool skipDigits(std::string_view& text) {
  const std::size_t before = text.size();
  while (!text.empty() && isDigit(text[0])) {
    text.remove_prefix(1);
  }
  return text.size() != before;
}

std::string_view withoutSign(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    text.remove_prefix(1);
  }
  return text;
}

bool isDecimal(std::string_view digits) {
  std::string_view rest = digits;
  return skipDigits(rest) && rest.empty();
}

bool hasRadixPrefix(std::string_view magnitude) {
  return magnitude.size() >= 3 && magnitude[0] == '0' && isOneOf(magnitude.substr(1, 1), {"x", "o", "b"});
}

std::optional<std::int64_t> resolveInteger(std::string_view text) {
  const std::string_view magnitude = withoutSign(text);
  const std::string_view sign = text.substr(0, text.size() - magnitude.size());
  std::string literal;
  if (isDecimal(magnitude)) {
    // Plain digits are decimal even with leading zeros ("0443" is 443), so the
    // zeros must not reach the literal parser, which reads them as octal.
    const std::size_t firstSignificant = std::min(magnitude.find_first_not_of('0'), magnitude.size() - 1);
    literal = std::string(sign) + std::string(magnitude.substr(firstSignificant));
  } else if (hasRadixPrefix(magnitude)) {
    literal = std::string(text);
  } else {
    return std::nullopt;
  }
  const auto [value, error] = parseIntegerLiteral(literal);
  if (error) {
    return std::nullopt;
  }
  return value;
}

/// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool looksLikeFloat(std::string_view text) {
  std::string_view rest = withoutSign(text);
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    if (!skipDigits(rest)) {
      return false;
    }
  } else {
    if (!skipDigits(rest)) {
      return false;
    }
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      skipDigits(rest);
    }
  }
  if (!rest.empty() && (rest[0] == 'e' || rest[0] == 'E')) {
    rest.remove_prefix(1);
    rest = withoutSign(rest);
    if (!skipDigits(rest)) {
      return false;
    }
  }
  return rest.empty();
}

std::optional<double> resolveFloat(std::string_view text) {
  const std::string_view unsignedPart = withoutSign(text);
  const bool negative = !text.empty() && text[0] == '-';
  if (isOneOf(unsignedPart, {".inf", ".Inf", ".INF"})) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!looksLikeFloat(text)) {
    return std::nullopt;
  }
  // from_chars takes no "+" and reports overflow; a huge exponent is then no number.
  double value = 0;
  const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

ConfigValue toConfigValue(const YAML::Node& node) {
  if (node.IsSequence()) {
    std::vector<std::string> items;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) {
        return ConfigValue::ofOther();  // a list of lists or maps
      }
      items.push_back(item.Scalar());
    }
    return ConfigValue::ofList(std::move(items));
  }
  if (!node.IsScalar()) {
    return ConfigValue::ofOther();  // null or mapping
  }
  const std::string& tag = node.Tag();
  // "?" marks a plain scalar without tag; "!" one that was quoted or written as a block.
  if (tag == "?") {
    return YamlConfigParser::resolvePlainScalar(node.Scalar());
  }
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return ConfigValue::ofText(node.Scalar());
  }
  // Other explicit tags (!!int, !!bool, ...) resolve by the text like a plain scalar.
  return YamlConfigParser::resolvePlainScalar(node.Scalar());
}

/// yaml-cpp refuses a quoted scalar that the stream ends in only when the end
/// falls inside a line: after a final line break its scanner runs out of
/// input between lines and takes the open scalar as complete ("80% " for an
/// unclosed "80%). A "#" after that break moves the end into a line, so the
/// scanner reports the missing quote itself. Anywhere else a "#" at the start
/// of a line opens a comment: a mapping reads the same with it (a last line
/// that lacks its colon, which the scanner also let pass at the very end, is
/// now refused like one in the middle). Text with zero bytes (UTF-16 or
/// UTF-32, which the reader detects) is left as it is.
std::string withEndInsideALine(std::string_view text) {
  std::string closed(text);
  const bool endsWithBreak = !text.empty() && (text.back() == '\n' || text.back() == '\r');
  if (endsWithBreak && text.find('\0') == std::string_view::npos) {
    closed.push_back('#');
  }
  return closed;
}

Result<ConfigMap> toConfigMap(const YAML::Node& document) {
  ConfigMap map;
  if (document.IsNull()) {
    return {std::move(map), {}};  // an empty file (or one of comments only) sets nothing
  }
  if (!document.IsMap()) {
    return {{}, configSyntaxError("the top level is not a mapping")};
  }
  for (const auto& entry : document) {
    if (entry.first.IsScalar()) {
      map[lowerCased(entry.first.Scalar())] = toConfigValue(entry.second);
    }
  }
  return {std::move(map), {}};
}

}  // namespace

ConfigValue YamlConfigParser::resolvePlainScalar(std::string_view text) {
  if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) {
    return ConfigValue::ofOther();
  }
  if (isOneOf(text, {"true", "True", "TRUE"})) {
    return ConfigValue::ofBoolean(true);
  }
  if (isOneOf(text, {"false", "False", "FALSE"})) {
    return ConfigValue::ofBoolean(false);
  }
  if (const auto integer = resolveInteger(text)) {
    return ConfigValue::ofInteger(*integer);
  }
  if (const auto number = resolveFloat(text)) {
    return ConfigValue::ofFloat(*number);  // also decimal integers too large for 64 bits
  }
  return ConfigValue::ofText(std::string(text));
}

Result<ConfigMap> YamlConfigParser::parse(std::string_view text) {
  try {
    return toConfigMap(YAML::Load(withEndInsideALine(text)));
  } catch (const YAML::Exception& error) {
    if (error.mark.is_null()) {
      return {{}, configSyntaxError(error.msg)};
    }
    // yaml-cpp counts lines from 0.
    return {{}, configSyntaxError(static_cast<std::size_t>(error.mark.line) + 1, error.msg)};
  }
}

}  // namespace corvane
