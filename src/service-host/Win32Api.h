/*
 * Lets the service host's logic reach the real system: main builds one object and hands it to
 * ServiceHostProgram by reference. The class declares no data members, so what lasts between calls
 * is the handles the caller holds. Service and manager handles go back through CloseServiceHandle,
 * events and processes through CloseHandle, and event sources through DeregisterEventSource.
 */
#pragma once

#include "WindowsApi.h"

namespace service_host {

// Forwards each WindowsApi call to its Win32 function (the wide-character
// forms). Only one dispatcher and one control handler exist per process, so
// their callbacks are kept in process-wide slots for the Win32 entry points.
class Win32Api final : public WindowsApi {
public:
  // Read this straight after a failed call, since a cleanup call in between may overwrite the
  // value.
  Dword GetLastError() override;
  void Sleep(Dword milliseconds) override;
  void Print(std::wstring_view text) override;

  // With 260 characters of buffer, 259 is the longest whole path; 0 means failure.
  Dword GetModuleFileName(std::span<wchar_t> buffer) override;
  Dword GetFileAttributes(const std::wstring& path) override;

  Handle OpenSCManager(Dword desiredAccess) override;
  Handle CreateService(Handle manager, const ServiceDefinition& definition) override;
  Handle OpenService(Handle manager, const std::wstring& name, Dword desiredAccess) override;
  bool ControlService(Handle service, Dword control, ServiceStatus& status) override;
  bool QueryServiceStatus(Handle service, ServiceStatus& status) override;
  // Only marks the service; it disappears once it has stopped and its open handles are closed.
  bool DeleteService(Handle service) override;
  bool CloseServiceHandle(Handle handle) override;
  Handle ConvertStringSecurityDescriptorToSecurityDescriptor(const std::wstring& sddl) override;
  bool SetServiceObjectSecurity(Handle service, Dword securityInformation, Handle descriptor) override;
  // Null means success here, unlike the other calls returning a Handle.
  Handle LocalFree(Handle memory) override;

  // Blocks until the service has stopped; serviceMain runs on another thread.
  bool StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMain serviceMain) override;
  Handle RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler handler) override;
  bool SetServiceStatus(Handle statusHandle, const ServiceStatus& status) override;

  Handle CreateEvent(bool manualReset, bool initialState) override;
  Handle OpenEvent(Dword desiredAccess, bool inheritHandle, const std::wstring& name) override;
  bool SetEvent(Handle event) override;
  Dword WaitForSingleObject(Handle object, Dword milliseconds) override;
  Dword WaitForMultipleObjects(std::span<const Handle> objects, bool waitAll, Dword milliseconds) override;
  bool CreateProcess(const ProcessStart& start, ProcessHandles& handles) override;
  // May return before the process has ended; wait on its handle to be sure.
  bool TerminateProcess(Handle process, Dword exitCode) override;
  bool CloseHandle(Handle handle) override;

  Handle RegisterEventSource(const std::wstring& sourceName) override;
  bool ReportEvent(Handle eventLog, Word type, Word category, Dword eventId,
                   std::span<const std::wstring> strings) override;
  bool DeregisterEventSource(Handle eventLog) override;
};

}  // namespace service_host
