#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "process/ConfigValue.h"

namespace corvane {

/// Reads properties text: one "key = value", "key: value" or "key value" entry
/// per logical line, "#" and "!" comment lines, lines continued by an odd number
/// of trailing backslashes, and the escapes \t \n \r \f \uXXXX and \<other>.
/// Every value is Text.
class PropertiesParser {
 public:
  static Result<ConfigMap> parse(std::string_view text);

 private:
  explicit PropertiesParser(std::string_view text) : rest_(text) {}

  Result<ConfigMap> parseAll();
  /// The next natural line, without its terminator (\n, \r or \r\n).
  std::optional<std::string_view> nextNaturalLine();
  /// The next entry line with its continuations joined; nothing at the end of the text.
  std::optional<std::string> nextLogicalLine();
  Error addEntry(std::string_view line, ConfigMap& map) const;
  Result<std::string> unescape(std::string_view text) const;

  std::string_view rest_;
  std::size_t lineNumber_ = 0;       ///< of the natural line read last
  std::size_t entryLineNumber_ = 0;  ///< where the current logical line starts
};

}  // namespace corvane
