#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

/// One decoded code point and the bytes it took. A byte that starts no valid
/// UTF-8 sequence (overlong, surrogate, beyond U+10FFFF, cut short) decodes
/// alone, as invalid, so that the next call resynchronises on the byte after it.
struct Utf8Rune {
  char32_t value = 0;
  std::size_t size = 1;
  bool valid = false;
};

/// Decodes the code point that starts at `offset` (which must be inside `text`).
Utf8Rune decodeUtf8Rune(std::string_view text, std::size_t offset);

/// `text` with every byte that is no part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

}  // namespace corvane
