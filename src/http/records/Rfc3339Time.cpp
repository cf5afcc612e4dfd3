/*
 * Checks a time text by position, without converting it. isRfc3339Time() hands the 19 fixed
 * characters to isDateAndClock(), skips a fraction if there is one, and leaves the remainder to
 * isZone(), which must match it whole, so trailing text is refused.
 */
#include "http/records/Rfc3339Time.h"

#include <cstddef>
#include <optional>

namespace corvane {
namespace {

bool isDigit(char character) { return character >= '0' && character <= '9'; }

// The decimal value of text[offset, offset + length) when it is all digits and
// lies in [low, high].
std::optional<int> number(std::string_view text, std::size_t offset, std::size_t length, int low, int high) {
  int value = 0;
  // Reads without a bounds check, so callers test the size of the text first.
  for (std::size_t i = offset; i < offset + length; ++i) {
    if (!isDigit(text[i])) {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int month, int year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

bool isDateAndClock(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  const auto year = number(text, 0, 4, 0, 9999);
  const auto month = number(text, 5, 2, 1, 12);
  // The month must be known to be in range before daysInMonth() uses it as an array index.
  if (!year || !month) {
    return false;
  }
  // The results are tested for presence, not value, so hour "00" passes. For 2023-02-29 the upper
  // limit is 28 and number() yields nothing.
  return number(text, 8, 2, 1, daysInMonth(*month, *year)) && number(text, 11, 2, 0, 23) &&
         number(text, 14, 2, 0, 59) && number(text, 17, 2, 0, 59);
}

// The length of a fraction of a second at the start of `text`, 0 when none.
std::size_t fractionLength(std::string_view text) {
  // A dot without a digit counts as no fraction and stays in the text, where isZone() refuses it:
  // ".Z" fails, while ".25Z" leaves "Z".
  if (text.size() < 2 || text[0] != '.' || !isDigit(text[1])) {
    return 0;
  }
  std::size_t length = 2;
  while (length < text.size() && isDigit(text[length])) {
    ++length;
  }
  return length;
}

bool isZone(std::string_view text) {
  if (text == "Z") {
    return true;
  }
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && text[3] == ':' && number(text, 1, 2, 0, 23) &&
         number(text, 4, 2, 0, 59);
}

}  // namespace

bool isRfc3339Time(std::string_view text) {
  constexpr std::size_t kDateAndClock = 19;  // "YYYY-MM-DDTHH:MM:SS"
  if (text.size() < kDateAndClock || !isDateAndClock(text.substr(0, kDateAndClock))) {
    return false;
  }
  const std::string_view rest = text.substr(kDateAndClock);
  return isZone(rest.substr(fractionLength(rest)));
}

}  // namespace corvane
