#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "WindowsApi.h"

namespace service_host {

// Reads the running program's full path into a buffer of a fixed number of
// wide characters. A path that does not fit is refused with the call's own
// error (ERROR_INSUFFICIENT_BUFFER), never used cut short.
class ModulePath {
public:
  struct Result {
    std::optional<std::wstring> path;
    Dword error = 0;  // set when path is empty
  };

  static Result Read(WindowsApi& api, std::size_t capacity);
  // The path up to, and not including, its last backslash; the whole path
  // when it has none.
  static std::wstring Directory(const std::wstring& path);
};

}  // namespace service_host
