#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "process/HclToken.h"

namespace corvane {

/// Splits HCL text into tokens, skipping blanks, line breaks and the comments
/// "#", "//" and "/* */".
class HclLexer {
 public:
  explicit HclLexer(std::string_view text) : rest_(text) {}

  /// The next token, or a syntax error that names the line.
  Result<HclToken> next();

 private:
  Error skipBlanksAndComments();
  Result<HclToken> readString();
  Result<HclToken> readHeredoc();
  HclToken readNumber();
  HclToken readIdentifier();
  Error readEscape(std::string& out);
  /// Removes and returns up to the end of the line, counting the line break.
  std::string_view takeLine();

  std::string_view rest_;
  std::size_t line_ = 1;
};

}  // namespace corvane
