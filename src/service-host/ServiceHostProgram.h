#pragma once

#include <span>
#include <string>

#include "WindowsApi.h"

namespace service_host {

// The program's entry logic: runs the command of the first argument, or
// prints the usage and hands the thread to the service dispatcher.
class ServiceHostProgram {
public:
  static constexpr std::wstring_view kUsage =
      L"Parameters:\n"
      L" -install  to install the service.\n"
      L" -remove   to remove the service.\n";

  explicit ServiceHostProgram(WindowsApi& api) : api_(api) {}

  // arguments excludes the program name. The exit status is always 0.
  int Run(std::span<const std::wstring> arguments);

private:
  WindowsApi& api_;
};

}  // namespace service_host
