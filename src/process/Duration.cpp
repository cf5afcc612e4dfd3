#include "process/Duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "common/Quote.h"

namespace corvane {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

/// The magnitude of the most negative duration; positive ones stop one below it.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63u;

Error invalidDuration(std::string_view text) {
  return Error::withMessage(fmt::format("invalid duration {}", quoted(text)));
}

std::optional<std::uint64_t> unitLength(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // "us", the micro sign U+00B5 and the Greek small mu U+03BC all mean microseconds.
  if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Consumes leading digits; false when they pass the magnitude limit.
bool leadingInteger(std::string_view& text, std::uint64_t& value) {
  value = 0;
  while (!text.empty() && isDigit(text[0])) {
    const auto digit = static_cast<std::uint64_t>(text[0] - '0');
    if (value > (kMagnitudeLimit - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
    text.remove_prefix(1);
  }
  return true;
}

/// Consumes leading fraction digits as `value / scale`. Digits past what 63 bits
/// hold are dropped: they are far below a nanosecond of any unit.
void leadingFraction(std::string_view& text, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool saturated = false;
  while (!text.empty() && isDigit(text[0])) {
    const auto digit = static_cast<std::uint64_t>(text[0] - '0');
    text.remove_prefix(1);
    if (saturated || value > (kMagnitudeLimit - 1 - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
    scale *= 10;
  }
}

/// Parses one "<number><unit>" piece from the front of `rest`, adding it to `total`.
Error parsePiece(std::string_view original, std::string_view& rest, std::uint64_t& total) {
  if (rest.empty() || !(rest[0] == '.' || isDigit(rest[0]))) {
    return invalidDuration(original);
  }
  const std::size_t before = rest.size();
  std::uint64_t whole = 0;
  if (!leadingInteger(rest, whole)) {
    return invalidDuration(original);
  }
  const bool hasWhole = rest.size() != before;

  std::uint64_t fraction = 0;
  double scale = 1;
  bool hasFraction = false;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    const std::size_t beforeFraction = rest.size();
    leadingFraction(rest, fraction, scale);
    hasFraction = rest.size() != beforeFraction;
  }
  if (!hasWhole && !hasFraction) {
    return invalidDuration(original);  // a lone "." has no digits
  }

  std::size_t unitEnd = 0;
  while (unitEnd < rest.size() && rest[unitEnd] != '.' && !isDigit(rest[unitEnd])) {
    ++unitEnd;
  }
  if (unitEnd == 0) {
    return Error::withMessage(fmt::format("missing unit in duration {}", quoted(original)));
  }
  const std::string_view unitText = rest.substr(0, unitEnd);
  rest.remove_prefix(unitEnd);
  const auto unit = unitLength(unitText);
  if (!unit) {
    return Error::withMessage(fmt::format("unknown unit {} in duration {}", quoted(unitText), quoted(original)));
  }

  if (whole > kMagnitudeLimit / *unit) {
    return invalidDuration(original);
  }
  std::uint64_t piece = whole * *unit;
  if (fraction > 0) {
    // A double keeps a fraction of an hour nanosecond-exact (at most 3.6e12 ns).
    piece += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
    if (piece > kMagnitudeLimit) {
      return invalidDuration(original);
    }
  }
  // Both are at most 2^63, so the check must come before the sum: two
  // pieces of 2^63 would wrap to 0.
  if (piece > kMagnitudeLimit - total) {
    return invalidDuration(original);
  }
  total += piece;
  return {};
}

/// Writes `value / 10^digits` into `out`, dropping trailing zeros of the fraction
/// and the point itself when nothing is left after it.
void appendFixedPoint(std::string& out, std::uint64_t value, int digits) {
  std::string fraction;
  for (int i = 0; i < digits; ++i) {
    fraction.insert(fraction.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  }
  while (!fraction.empty() && fraction.back() == '0') {
    fraction.pop_back();
  }
  out += std::to_string(value);
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
}

std::string formatBelowOneSecond(std::uint64_t magnitude) {
  std::string out;
  if (magnitude < kMicrosecond) {
    return std::to_string(magnitude) + "ns";
  }
  if (magnitude < kMillisecond) {
    appendFixedPoint(out, magnitude, 3);
    return out + "\u00B5s";
  }
  appendFixedPoint(out, magnitude, 6);
  return out + "ms";
}

std::string formatFromOneSecond(std::uint64_t magnitude) {
  std::string seconds;
  appendFixedPoint(seconds, magnitude % kMinute, 9);
  const std::uint64_t minutes = magnitude / kMinute;
  if (minutes == 0) {
    return seconds + "s";
  }
  // Once a larger unit shows, the smaller ones show too, even at zero: 1h0m0s.
  const std::string minutesAndSeconds = std::to_string(minutes % 60) + "m" + seconds + "s";
  const std::uint64_t hours = minutes / 60;
  return hours == 0 ? minutesAndSeconds : std::to_string(hours) + "h" + minutesAndSeconds;
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") {
    return {Duration{0}, {}};
  }
  if (rest.empty()) {
    return {Duration{0}, invalidDuration(text)};
  }
  std::uint64_t total = 0;
  while (!rest.empty()) {
    if (Error error = parsePiece(text, rest, total)) {
      return {Duration{0}, error};
    }
  }
  if (negative) {
    // 0 - total wraps to the two's complement pattern; 2^63 becomes the minimum.
    return {Duration{static_cast<std::int64_t>(0 - total)}, {}};
  }
  if (total > kMagnitudeLimit - 1) {
    return {Duration{0}, invalidDuration(text)};
  }
  return {Duration{static_cast<std::int64_t>(total)}, {}};
}

std::string formatDuration(Duration duration) {
  const std::int64_t count = duration.count();
  if (count == 0) {
    return "0s";
  }
  // Unsigned negation keeps the minimum value representable.
  const auto raw = static_cast<std::uint64_t>(count);
  const std::uint64_t magnitude = count < 0 ? 0 - raw : raw;
  std::string text = magnitude < kSecond ? formatBelowOneSecond(magnitude) : formatFromOneSecond(magnitude);
  return count < 0 ? "-" + text : text;
}

}  // namespace corvane
