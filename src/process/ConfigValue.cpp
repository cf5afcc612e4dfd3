/*
 * Builds configuration values tagged with a kind and reads them back as whichever type the caller
 * wants. Each factory sets the kind and the one field that belongs to it, and the readers switch
 * on the kind before touching a field. No reader reports an error: a null pointer or a kind
 * without a sensible reading gives zero, empty, false or, for numbers, no value. List reading
 * falls back on text reading, so one comma-separated string serves as well as a real list.
 */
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
  // Both bounds are exact doubles: 2^63 is just out of range, while -2^63 still fits. The check
  // must precede the cast, which is undefined for values out of range. So 2.9 gives 2, -2.9 gives
  // -2, and 1e19 gives the minimum.
  if (std::isnan(number) || number >= kLimit || number < -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(number);
}

std::string floatToText(double number) {
  // NaN and the infinities are spelled out here, so `to_chars` below meets only finite numbers.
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
  // `to_chars` writes no terminating null, so the text is built from the two pointers.
  return {buffer.data(), end};
}

// Matches whole spellings exactly, with no trimming or case folding: "True" is true, but "tRUE",
// "yes" and " true" are false.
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

ConfigValue ConfigValue::ofList(std::vector<std::string> items) {
  ConfigValue value;
  value.kind = Kind::List;
  value.items = std::move(items);
  return value;
}

// Relies on the default-constructed value for its kind, so that default and this factory must stay
// in step.
ConfigValue ConfigValue::ofOther() { return ConfigValue{}; }

std::int64_t readAsInteger(const ConfigValue* value) {
  if (value == nullptr) {
    return 0;
  }
  switch (value->kind) {
    case ConfigValue::Kind::Integer: return value->integer;
    case ConfigValue::Kind::Float: return truncateToInteger(value->number);
    case ConfigValue::Kind::Text: {
      // Text that is no integer literal reads as 0, so the caller cannot tell it from a written
      // zero or a missing key.
      const auto [parsed, error] = parseIntegerLiteral(value->text);
      return error ? 0 : parsed;
    }
    case ConfigValue::Kind::Boolean: return value->boolean ? 1 : 0;
    case ConfigValue::Kind::List:
    case ConfigValue::Kind::Other: break;
  }
  return 0;
}

// Numbers become text, so an unquoted 8080 in the file still answers a text look-up. Booleans and
// lists do not: they read as empty.
std::string readAsText(const ConfigValue* value) {
  if (value == nullptr) {
    return {};
  }
  switch (value->kind) {
    case ConfigValue::Kind::Text: return value->text;
    case ConfigValue::Kind::Float: return floatToText(value->number);
    case ConfigValue::Kind::Integer: return std::to_string(value->integer);
    case ConfigValue::Kind::Boolean:
    case ConfigValue::Kind::List:
    case ConfigValue::Kind::Other: break;
  }
  return {};
}

// An integer is true when it is not zero, but a float is false whatever its value: 1 reads as
// true, 1.0 as false.
bool readAsBoolean(const ConfigValue* value) {
  if (value == nullptr) {
    return false;
  }
  switch (value->kind) {
    case ConfigValue::Kind::Boolean: return value->boolean;
    case ConfigValue::Kind::Text: return textAsBoolean(value->text);
    case ConfigValue::Kind::Integer: return value->integer != 0;
    case ConfigValue::Kind::Float:
    case ConfigValue::Kind::List:
    case ConfigValue::Kind::Other: break;
  }
  return false;
}

namespace {

// Returns a view into the argument, valid only while the underlying text lives. Text made up of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // The length runs from the first to the last non-blank, both included: in " ab " they stand at 1
  // and 2, which gives 2 characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Gives trimmed, non-empty items in their original order and keeps duplicates. An integer becomes
// a list of one item, a boolean an empty list.
std::vector<std::string> readAsList(const ConfigValue* value) {
  std::vector<std::string> items;
  const auto keep = [&items](std::string_view item) {
    if (const std::string_view kept = trimmed(item); !kept.empty()) {
      items.emplace_back(kept);
    }
  };
  if (value != nullptr && value->kind == ConfigValue::Kind::List) {
    // Items of a real list are not split further, so "a,b" stays one item here, though as plain
    // text it would become two.
    for (const std::string& item : value->items) {
      keep(item);
    }
  } else if (const std::string text = readAsText(value); !text.empty()) {
    std::string_view rest = text;
    // Cuts off the piece before each comma; the last piece has none after it and is kept after the
    // loop. For " a, ,b" the pieces are " a", " " and "b", which leaves "a" and "b".
    for (std::size_t comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
      keep(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    keep(rest);
  }
  return items;
}

// Returns no value instead of 0 when there is no number, so the caller can tell a bad or missing
// setting from a real zero.
std::optional<double> readAsNumber(const ConfigValue* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  switch (value->kind) {
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all.
    case ConfigValue::Kind::Integer: return static_cast<double>(value->integer);
    case ConfigValue::Kind::Float: return value->number;
    case ConfigValue::Kind::Text: {
      // `from_chars` does not skip leading blanks, so they are trimmed first; it also refuses a
      // leading plus sign.
      const std::string_view text = trimmed(value->text);
      double number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text must be used up: "1.5x" parses as 1.5 but stops at the "x", and so gives no
      // value.
      if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
      }
      return number;
    }
    case ConfigValue::Kind::Boolean:
    case ConfigValue::Kind::List:
    case ConfigValue::Kind::Other: break;
  }
  return std::nullopt;
}

}  // namespace corvane
