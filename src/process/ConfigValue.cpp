#include "process/ConfigValue.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "common/IntegerLiteral.h"

namespace corvane {
namespace {

/// Truncates toward zero. Values outside the int64 range (and NaN) give the
/// minimum, which is what the hardware's truncating conversion yields, so that
/// such a number is refused downstream instead of being silently clamped.
std::int64_t truncateToInteger(double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(number) || number >= kLimit || number < -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(number);
}

std::string floatToText(double number) {
  if (std::isnan(number)) {
    return "NaN";
  }
  if (std::isinf(number)) {
    return number > 0 ? "+Inf" : "-Inf";
  }
  // Fixed notation with the shortest digits that read back to the same
  // double: 80000000 stays "80000000" instead of "8e+07".
  std::array<char, 400> buffer{};  // enough for the widest fixed form of a double
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                          std::chars_format::fixed);
  if (error != std::errc{}) {
    return {};
  }
  return {buffer.data(), end};
}

bool textAsBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  for (const std::string_view candidate : kTrue) {
    if (text == candidate) {
      return true;
    }
  }
  // The false spellings ("0", "f", "FALSE", ...) and every other text alike read as false.
  return false;
}

}  // namespace

ConfigValue ConfigValue::ofInteger(std::int64_t value) {
  ConfigValue result;
  result.kind = Kind::Integer;
  result.integer = value;
  return result;
}

ConfigValue ConfigValue::ofFloat(double value) {
  ConfigValue result;
  result.kind = Kind::Float;
  result.number = value;
  return result;
}

ConfigValue ConfigValue::ofText(std::string value) {
  ConfigValue result;
  result.kind = Kind::Text;
  result.text = std::move(value);
  return result;
}

ConfigValue ConfigValue::ofBoolean(bool value) {
  ConfigValue result;
  result.kind = Kind::Boolean;
  result.boolean = value;
  return result;
}

ConfigValue ConfigValue::ofOther() { return ConfigValue{}; }

std::int64_t readAsInteger(const ConfigValue* value) {
  if (value == nullptr) {
    return 0;
  }
  switch (value->kind) {
    case ConfigValue::Kind::Integer: return value->integer;
    case ConfigValue::Kind::Float: return truncateToInteger(value->number);
    case ConfigValue::Kind::Text: {
      const auto [parsed, error] = parseIntegerLiteral(value->text);
      return error ? 0 : parsed;
    }
    case ConfigValue::Kind::Boolean: return value->boolean ? 1 : 0;
    case ConfigValue::Kind::Other: break;
  }
  return 0;
}

std::string readAsText(const ConfigValue* value) {
  if (value == nullptr) {
    return {};
  }
  switch (value->kind) {
    case ConfigValue::Kind::Text: return value->text;
    case ConfigValue::Kind::Float: return floatToText(value->number);
    case ConfigValue::Kind::Integer: return std::to_string(value->integer);
    case ConfigValue::Kind::Boolean:
    case ConfigValue::Kind::Other: break;
  }
  return {};
}

bool readAsBoolean(const ConfigValue* value) {
  if (value == nullptr) {
    return false;
  }
  switch (value->kind) {
    case ConfigValue::Kind::Boolean: return value->boolean;
    case ConfigValue::Kind::Text: return textAsBoolean(value->text);
    case ConfigValue::Kind::Integer: return value->integer != 0;
    case ConfigValue::Kind::Float:
    case ConfigValue::Kind::Other: break;
  }
  return false;
}

}  // namespace corvane
