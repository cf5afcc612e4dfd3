#pragma once

#include <string>

#include "WindowsApi.h"

namespace service_host {

// Windows error codes as the messages show them.
class HexText {
public:
  // "0x%08lx": 0x and eight lowercase digits with leading zeros.
  static std::wstring Padded(Dword value);
  // "%x": lowercase digits without leading zeros.
  static std::wstring Plain(Dword value);
};

}  // namespace service_host
