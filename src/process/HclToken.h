#pragma once

#include <cstddef>
#include <string>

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

}  // namespace corvane
