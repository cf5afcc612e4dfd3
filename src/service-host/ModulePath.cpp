/*
 * Makes one attempt at the path, without growing the buffer, and cuts paths by plain text search.
 */
#include "ModulePath.h"

#include <vector>

namespace service_host {

ModulePath::Result ModulePath::Read(WindowsApi& api, std::size_t capacity) {
  std::vector<wchar_t> buffer(capacity, L'\0');
  const Dword length = api.GetModuleFileName(buffer);
  // A length equal to the capacity means a cut path: with 260, a length of 259 fits and 260 is
  // refused.
  if (length == 0 || length >= capacity) {
    Dword error = api.GetLastError();
    // Older systems cut the path without setting an error.
    if (length != 0 && error == 0) error = win32::kErrorInsufficientBuffer;
    return {std::nullopt, error};
  }
  return {std::wstring(buffer.data(), length), 0};
}

std::wstring ModulePath::Directory(const std::wstring& path) {
  const auto slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

}  // namespace service_host
