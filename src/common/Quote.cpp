/*
 * Builds quoted text by consuming the input from the front. A valid multi-byte UTF-8 sequence is
 * copied whole, while any other byte goes singly through an escaper shared by both public
 * functions. The escaper is told which quote encloses the text, so only that one gets a backslash.
 */
#include "common/Quote.h"

#include <fmt/format.h>

namespace corvane {
namespace {

/// Length of the valid UTF-8 sequence that starts `text`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; `quoted` calls this only while
  // text remains.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned minimum = 0;
  unsigned codePoint = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so the ranges
  // leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(text[i]);
    if ((continuation & 0xC0u) != 0x80u) {
      return 0;
    }
    codePoint = (codePoint << 6u) | (continuation & 0x3Fu);
  }
  // The lead byte does not rule out everything: E0 80 80 decodes to 0, below the minimum 0x800,
  // and ED A0 80 decodes to the surrogate 0xD800.
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  return (codePoint < minimum || codePoint > 0x10FFFF || surrogate) ? 0 : length;
}

void appendEscaped(std::string& out, char character, char quote) {
  switch (character) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  const auto byte = static_cast<unsigned char>(character);
  if (character == quote) {
    out.push_back('\\');
    out.push_back(character);
  } else if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
    out += fmt::format("\\x{:02x}", byte);
  } else {
    out.push_back(character);
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) >= 0x80) {
      if (const std::size_t length = utf8SequenceLength(text); length > 0) {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
        continue;
      }
    }
    appendEscaped(out, text[0], '"');
    // A bad sequence costs one byte only, so valid text right after it is still recognised.
    text.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

std::string quotedCharacter(char character) {
  std::string out = "'";
  appendEscaped(out, character, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace corvane
