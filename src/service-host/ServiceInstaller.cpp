#include "ServiceInstaller.h"

#include "HexText.h"
#include "ModulePath.h"
#include "ServiceHostNames.h"

namespace service_host {

ServiceDefinition ServiceInstaller::Definition(const std::wstring& modulePath) {
  ServiceDefinition definition;
  definition.serviceName = kServiceName;
  definition.displayName = kDisplayName;
  definition.desiredAccess = kInstallServiceAccess;
  definition.serviceType = win32::kServiceWin32OwnProcess;
  definition.startType = win32::kServiceAutoStart;
  definition.errorControl = win32::kServiceErrorNormal;
  definition.binaryPathName = L"\"" + modulePath + L"\"";
  definition.dependencies = std::wstring(L"Wcmsvc\0", 7) + L'\0';
  definition.serviceStartName = kServiceAccount;
  return definition;
}

void ServiceInstaller::Install() {
  const ModulePath::Result module = ModulePath::Read(api_, kModulePathCapacity);
  if (!module.path) {
    api_.Print(L"GetModuleFileName failed w/err " + HexText::Padded(module.error) + L"\n");
    return;
  }
  Handle manager = api_.OpenSCManager(kInstallManagerAccess);
  if (manager == nullptr) {
    PrintFailure(L"OpenSCManager");
    return;
  }
  // Built before the service exists, so that a descriptor that cannot be
  // built leaves nothing registered.
  Handle security = api_.ConvertStringSecurityDescriptorToSecurityDescriptor(std::wstring(kServiceSecurity));
  if (security == nullptr) {
    PrintFailure(L"ConvertStringSecurityDescriptorToSecurityDescriptor");
    api_.CloseServiceHandle(manager);
    return;
  }
  Handle service = api_.CreateService(manager, Definition(*module.path));
  // The DACL goes on right after creation. If it cannot, the service stays
  // registered with the default one (as no failed step undoes an earlier
  // one) and the failure is printed instead of "installed".
  if (service == nullptr) {
    PrintFailure(L"CreateService");
  } else if (!api_.SetServiceObjectSecurity(service, win32::kDaclSecurityInformation, security)) {
    PrintFailure(L"SetServiceObjectSecurity");
  } else {
    PrintWithName(L"%s is installed.\n");
  }
  api_.LocalFree(security);
  api_.CloseServiceHandle(manager);
  if (service != nullptr) api_.CloseServiceHandle(service);
}

void ServiceInstaller::Remove() {
  Handle manager = api_.OpenSCManager(kRemoveManagerAccess);
  if (manager == nullptr) {
    PrintFailure(L"OpenSCManager");
    return;
  }
  Handle service = api_.OpenService(manager, std::wstring(kServiceName), kRemoveServiceAccess);
  if (service == nullptr) {
    PrintFailure(L"OpenService");
    api_.CloseServiceHandle(manager);
    return;
  }

  ServiceStatus status{};
  // A failed stop control, for instance of a service that is not running,
  // is not reported: the deletion goes ahead.
  if (api_.ControlService(service, win32::kServiceControlStop, status)) {
    PrintWithName(L"Stopping %s.");
    api_.Sleep(kPollIntervalMs);
    for (;;) {
      // A failed query leaves the last state received in place.
      ServiceStatus latest{};
      if (!api_.QueryServiceStatus(service, latest)) break;
      status = latest;
      if (status.currentState != win32::kServiceStopPending) break;
      api_.Print(L".");
      api_.Sleep(kPollIntervalMs);
    }
    PrintWithName(status.currentState == win32::kServiceStopped ? L"\n%s is stopped.\n"
                                                                 : L"\n%s failed to stop.\n");
  }

  if (api_.DeleteService(service)) {
    PrintWithName(L"%s is removed.\n");
  } else {
    PrintFailure(L"DeleteService");
  }
  api_.CloseServiceHandle(manager);
  api_.CloseServiceHandle(service);
}

void ServiceInstaller::PrintFailure(const wchar_t* call) {
  const Dword error = api_.GetLastError();
  api_.Print(std::wstring(call) + L" failed w/err " + HexText::Padded(error) + L"\n");
}

void ServiceInstaller::PrintWithName(std::wstring_view text) {
  std::wstring line(text);
  line.replace(line.find(L"%s"), 2, kServiceName);
  api_.Print(line);
}

}  // namespace service_host
