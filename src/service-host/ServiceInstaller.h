#pragma once

#include <string>
#include <string_view>

#include "WindowsApi.h"

namespace service_host {

// The -install and -remove commands. Every failure is reported on standard
// output with its Windows error code; handles opened so far are closed.
class ServiceInstaller {
public:
  static constexpr std::size_t kModulePathCapacity = 260;
  static constexpr Dword kInstallManagerAccess = win32::kScManagerConnect | win32::kScManagerCreateService;
  // Writing the DACL takes WRITE_DAC on the handle that creation returns.
  static constexpr Dword kInstallServiceAccess = win32::kServiceQueryStatus | win32::kWriteDac;
  static constexpr Dword kRemoveManagerAccess = win32::kScManagerConnect;
  static constexpr Dword kRemoveServiceAccess = win32::kServiceStop | win32::kServiceQueryStatus | win32::kDelete;
  static constexpr Dword kPollIntervalMs = 1000;
  // The service's DACL: what Windows gives a new service, less the right to
  // send user-defined controls (CR) for interactive (IU) and service (SU)
  // logons. The drain control (128) ends the service once the relay has
  // drained, so only LocalSystem (SY) and Administrators (BA) may send it;
  // every other right is the default one.
  static constexpr std::wstring_view kServiceSecurity =
      L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORC;;;IU)(A;;CCLCSWLORC;;;SU)";

  explicit ServiceInstaller(WindowsApi& api) : api_(api) {}

  void Install();
  void Remove();

  // The registration of the service whose program lives at modulePath.
  static ServiceDefinition Definition(const std::wstring& modulePath);

private:
  void PrintFailure(const wchar_t* call);
  // Replaces %s in text by the service name.
  void PrintWithName(std::wstring_view text);

  WindowsApi& api_;
};

}  // namespace service_host
