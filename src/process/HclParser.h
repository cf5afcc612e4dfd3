#pragma once

#include <cstddef>
#include <string_view>

#include "common/Error.h"
#include "process/ConfigValue.h"
#include "process/HclLexer.h"

namespace corvane {

/// Reads the flat top level of an HCL file: `key = value` with strings and
/// heredocs (Text), whole numbers (Integer), other numbers (Float) and
/// true/false (Boolean). Lists, objects and blocks are checked for syntax and
/// kept as Other, since the configuration uses no nested values.
class HclParser {
 public:
  static Result<ConfigMap> parse(std::string_view text);

 private:
  explicit HclParser(std::string_view text) : lexer_(text) {}

  Result<ConfigMap> parseTopLevel();
  /// After a key: "= value", or a block ("{ ... }", optionally after string labels).
  Result<ConfigValue> parseItemAfterKey(const HclToken& key, std::size_t depth);
  Result<ConfigValue> parseValue(const HclToken& first, std::size_t depth);
  Error skipList(std::size_t depth);
  /// The items of an object or block up to its closing brace.
  Error skipObjectBody(std::size_t depth);
  Result<HclToken> nextToken() { return lexer_.next(); }

  HclLexer lexer_;
};

}  // namespace corvane
