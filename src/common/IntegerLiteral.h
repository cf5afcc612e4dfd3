#pragma once

#include <cstdint>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// Parses a signed 64-bit integer literal: an optional sign, then decimal, or
/// hexadecimal after "0x", octal after "0o" or a leading "0", binary after "0b"
/// (prefixes in either case). Errors read `parsing "<text>": invalid syntax` or
/// `parsing "<text>": value out of range`.
Result<std::int64_t> parseIntegerLiteral(std::string_view text);

/// Parses an unsigned decimal integer of at most `bits` bits: digits only, no
/// sign, blank or prefix. Errors read like those of `parseIntegerLiteral`.
Result<std::uint64_t> parseUnsignedDecimal(std::string_view text, unsigned bits);

}  // namespace corvane
