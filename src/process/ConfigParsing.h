#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// ASCII lower case, the form every configuration key is stored and looked up in.
std::string lowerCased(std::string_view text);

/// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

/// The error a format parser returns for a syntax fault or a top level that is
/// no map: "While parsing config: <message>".
Error configSyntaxError(std::string_view message);

/// "line N: <message>", so that a fault in a long file can be found.
Error configSyntaxError(std::size_t line, std::string_view message);

}  // namespace corvane
