/*
 * Words a token for error messages: its quoted text, marked as a string where it was one, or the
 * file's end.
 */
#include "process/HclToken.h"

#include <fmt/format.h>

#include "common/Quote.h"

namespace corvane {

std::string HclToken::describe() const {
  switch (type) {
    case Type::End: return "the end of the file";
    case Type::String: return fmt::format("the string {}", quoted(text));
    case Type::Identifier:
    case Type::Number:
    case Type::Symbol: break;
  }
  return quoted(text);
}

}  // namespace corvane
