/*
 * Builds a map of lower-cased keys from HCL tokens by recursive descent, reading one token at a
 * time and putting none back. parseTopLevel() reads a key and hands it to parseItemAfterKey(),
 * which goes on to parseValue() for an assignment or skips a block. Nested lists and bodies run
 * through the same methods, so a bad number deep inside still refuses the file although its value
 * is dropped. The first error ends the parse, and no partial map is returned.
 */
#include "process/HclParser.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "common/IntegerLiteral.h"
#include "process/ConfigParsing.h"

namespace corvane {
namespace {

/// Deep enough for any real file, shallow enough that hostile nesting cannot
/// exhaust the stack of the recursive descent.
constexpr std::size_t kMaxDepth = 100;

Error unexpected(const HclToken& token, std::string_view expected) {
  return configSyntaxError(token.line, fmt::format("expected {}, found {}", expected, token.describe()));
}

bool isKey(const HclToken& token) {
  return token.type == HclToken::Type::Identifier || token.type == HclToken::Type::String;
}

Result<ConfigValue> numberValue(const HclToken& token) {
  // The test for 'x' is needed because 'e' is a digit in hexadecimal: "0x1e" is an Integer, while
  // "1e3" becomes a Float though its value is whole.
  const bool whole = token.text.find_first_of(".eE") == std::string::npos || token.text.find_first_of("xX") != std::string::npos;
  if (whole) {
    const auto [value, error] = parseIntegerLiteral(token.text);
    if (error) {
      return {{}, configSyntaxError(token.line, error.message())};
    }
    return {ConfigValue::ofInteger(value), {}};
  }
  double value = 0;
  const char* end = token.text.data() + token.text.size();
  const auto [stop, error] = std::from_chars(token.text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "1.2.3" is caught by stop != end; a
  // number out of range, such as "1e999", is caught by the error.
  if (error != std::errc{} || stop != end) {
    return {{}, configSyntaxError(token.line, fmt::format("invalid number \"{}\"", token.text))};
  }
  return {ConfigValue::ofFloat(value), {}};
}

}  // namespace

Result<ConfigMap> HclParser::parse(std::string_view text) { return HclParser(text).parseTopLevel(); }

Result<ConfigMap> HclParser::parseTopLevel() {
  ConfigMap map;
  while (true) {
    auto [key, error] = nextToken();
    if (error) {
      return {{}, error};
    }
    if (key.type == HclToken::Type::End) {
      return {std::move(map), {}};
    }
    if (key.isSymbol(',')) {
      continue;  // items may be separated by commas as well as by line breaks
    }
    if (!isKey(key)) {
      return {{}, unexpected(key, "a key")};
    }
    auto [value, valueError] = parseItemAfterKey(key, 0);
    if (valueError) {
      return {{}, valueError};
    }
    // Keys that differ only in case are one entry, and a later item replaces an earlier one,
    // blocks included.
    map[lowerCased(key.text)] = std::move(value);
  }
}

Result<ConfigValue> HclParser::parseItemAfterKey(const HclToken& key, std::size_t depth) {
  Result<HclToken> next = nextToken();
  if (next.error) {
    return {{}, next.error};
  }
  if (next.value.isSymbol('=')) {
    next = nextToken();
    if (next.error) {
      return {{}, next.error};
    }
    return parseValue(next.value, depth);
  }
  // A block: `name { ... }` or `name "label" ... { ... }`.
  while (next.value.type == HclToken::Type::String) {
    next = nextToken();
    if (next.error) {
      return {{}, next.error};
    }
  }
  if (!next.value.isSymbol('{')) {
    return {{}, unexpected(next.value, fmt::format("\"=\" or a block after {}", key.describe()))};
  }
  // The value is filled in even when the skip fails, so callers must test the error first.
  return {ConfigValue::ofOther(), skipObjectBody(depth + 1)};
}

Result<ConfigValue> HclParser::parseValue(const HclToken& first, std::size_t depth) {
  switch (first.type) {
    case HclToken::Type::String: return {ConfigValue::ofText(first.text), {}};
    case HclToken::Type::Number: return numberValue(first);
    case HclToken::Type::Identifier:
      // Case matters here: a bare "True" or another bare word is refused, while a quoted "true" is
      // Text.
      if (first.text == "true" || first.text == "false") {
        return {ConfigValue::ofBoolean(first.text == "true"), {}};
      }
      break;
    case HclToken::Type::Symbol:
      if (first.isSymbol('[')) {
        return {ConfigValue::ofOther(), skipList(depth + 1)};
      }
      if (first.isSymbol('{')) {
        return {ConfigValue::ofOther(), skipObjectBody(depth + 1)};
      }
      break;
    case HclToken::Type::End: break;
  }
  return {{}, unexpected(first, "a value")};
}

Error HclParser::skipList(std::size_t depth) {
  // The top level passes depth 0 and each list or body adds one, so 100 nested brackets pass and
  // the 101st is refused.
  if (depth > kMaxDepth) {
    return configSyntaxError("values nested too deeply");
  }
  while (true) {
    Result<HclToken> next = nextToken();
    if (next.error) {
      return next.error;
    }
    // Tested before a value as well as after one, which admits an empty list and a trailing comma,
    // as in "[1, 2,]".
    if (next.value.isSymbol(']')) {
      return {};
    }
    if (Error valueError = parseValue(next.value, depth).error) {
      return valueError;
    }
    next = nextToken();
    if (next.error) {
      return next.error;
    }
    if (next.value.isSymbol(']')) {
      return {};
    }
    if (!next.value.isSymbol(',')) {
      return unexpected(next.value, "\",\" or \"]\"");
    }
  }
}

Error HclParser::skipObjectBody(std::size_t depth) {
  if (depth > kMaxDepth) {
    return configSyntaxError("values nested too deeply");
  }
  while (true) {
    auto [key, error] = nextToken();
    if (error) {
      return error;
    }
    if (key.isSymbol('}')) {
      return {};
    }
    if (key.isSymbol(',')) {
      continue;
    }
    // The end of the text lands here too, so a missing closing brace is an error and does not
    // loop.
    if (!isKey(key)) {
      return unexpected(key, "a key or \"}\"");
    }
    if (Error itemError = parseItemAfterKey(key, depth).error) {
      return itemError;
    }
  }
}

}  // namespace corvane
