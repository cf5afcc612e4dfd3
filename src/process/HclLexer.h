#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// One token of HCL text. Strings and heredocs arrive decoded as `String`;
/// numbers keep their spelling; punctuation is a one-character `Symbol`.
struct HclToken {
  enum class Type { Identifier, String, Number, Symbol, End };

  Type type = Type::End;
  std::string text;
  std::size_t line = 0;

  [[nodiscard]] bool isSymbol(char symbol) const { return type == Type::Symbol && text.size() == 1 && text[0] == symbol; }
  /// How the token reads in an error message.
  [[nodiscard]] std::string describe() const;
};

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
