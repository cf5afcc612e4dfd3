#pragma once

#include <string>
#include <string_view>

namespace corvane {

/// `text` in double quotes with backslash escapes for quotes, backslashes,
/// control characters and bytes that are not UTF-8 (the "%q" form of log lines).
std::string quoted(std::string_view text);

/// One character in single quotes, escaped like `quoted` ('c', '\n').
std::string quotedCharacter(char character);

}  // namespace corvane
