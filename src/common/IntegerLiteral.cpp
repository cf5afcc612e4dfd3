/*
 * Parses signed literals and unsigned decimals through one digit accumulator. The callers strip
 * sign and prefix and choose the base and the largest allowed magnitude; the accumulator reports a
 * bad digit apart from an overflow, and the bad digit wins when a text has both.
 */
#include "common/IntegerLiteral.h"

#include <fmt/format.h>

#include <limits>

#include "common/Quote.h"

namespace corvane {
namespace {

Error syntaxError(std::string_view text) {
  return Error::withMessage(fmt::format("parsing {}: invalid syntax", quoted(text)));
}

Error rangeError(std::string_view text) {
  return Error::withMessage(fmt::format("parsing {}: value out of range", quoted(text)));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than each base used here, so the caller's digit test refuses the character.
  return 99;
}

/// Accumulates `digits` in `base`; false on a bad digit, `overflow` set past `limit`.
bool accumulate(std::string_view digits, unsigned base, std::uint64_t limit, std::uint64_t& value, bool& overflow) {
  if (digits.empty()) {
    return false;
  }
  value = 0;
  overflow = false;
  for (const char c : digits) {
    const int digit = digitValue(c);
    if (digit >= static_cast<int>(base)) {
      return false;
    }
    // Tests value * base + digit > limit without computing it, as that could wrap. With limit 255
    // and value 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and
    // overflows.
    if (value > (limit - static_cast<unsigned>(digit)) / base) {
      overflow = true;  // keep scanning: a bad digit later is still a syntax error
      value = limit;
      continue;
    }
    value = value * base + static_cast<unsigned>(digit);
  }
  return true;
}

}  // namespace

Result<std::int64_t> parseIntegerLiteral(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" stays decimal. "017" loses its zero and is read as octal 15, "08" fails on its
  // digit, and "0x" leaves no digits, which is a syntax error.
  if (rest.size() >= 2 && rest[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "0X" works like
    // "0x".
    const char prefix = static_cast<char>(rest[1] | 0x20);
    if (prefix == 'x') base = 16, rest.remove_prefix(2);
    else if (prefix == 'o') base = 8, rest.remove_prefix(2);
    else if (prefix == 'b') base = 2, rest.remove_prefix(2);
    else base = 8, rest.remove_prefix(1);
  }
  // Negative numbers reach one further: a magnitude of 2^63 is allowed only after a minus sign.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63u : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (!accumulate(rest, base, limit, magnitude, overflow)) {
    return {0, syntaxError(text)};
  }
  if (overflow) {
    return {0, rangeError(text)};
  }
  if (negative) {
    // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64, where
    // negating a signed value would overflow.
    return {static_cast<std::int64_t>(0 - magnitude), {}};
  }
  return {static_cast<std::int64_t>(magnitude), {}};
}

Result<std::uint64_t> parseUnsignedDecimal(std::string_view text, unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 16 bits give 65535.
  const std::uint64_t limit = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  if (!accumulate(text, 10, limit, value, overflow)) {
    return {0, syntaxError(text)};
  }
  if (overflow) {
    return {0, rangeError(text)};
  }
  return {value, {}};
}

}  // namespace corvane
