/*
 * Builds the digits from the lowest four bits upwards, putting each new one in front.
 */
#include "HexText.h"

namespace service_host {

std::wstring HexText::Plain(Dword value) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring digits;
  // The test comes after the first digit, so 0 gives "0"; 0x1F gives "f", then "1f".
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

std::wstring HexText::Padded(Dword value) {
  std::wstring digits = Plain(value);
  return L"0x" + std::wstring(8 - digits.size(), L'0') + digits;
}

}  // namespace service_host
