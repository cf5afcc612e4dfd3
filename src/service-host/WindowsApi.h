#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service_host {

using Dword = std::uint32_t;
using Word = std::uint16_t;
// An opaque Win32 handle; null stands for a failed call, as in the Win32 API.
using Handle = void*;

// Values of the Win32 API that the service host passes or compares.
namespace win32 {
inline constexpr Dword kErrorInsufficientBuffer = 122;
inline constexpr Dword kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr Dword kInfinite = 0xFFFFFFFF;
inline constexpr Dword kWaitObject0 = 0;
inline constexpr Dword kEventModifyState = 0x0002;

inline constexpr Dword kScManagerConnect = 0x0001;
inline constexpr Dword kScManagerCreateService = 0x0002;
inline constexpr Dword kServiceQueryStatus = 0x0004;
inline constexpr Dword kServiceStop = 0x0020;
inline constexpr Dword kDelete = 0x00010000;
inline constexpr Dword kWriteDac = 0x00040000;
inline constexpr Dword kDaclSecurityInformation = 0x00000004;

inline constexpr Dword kServiceWin32OwnProcess = 0x10;
inline constexpr Dword kServiceAutoStart = 2;
inline constexpr Dword kServiceErrorNormal = 1;

inline constexpr Dword kServiceControlStop = 1;
inline constexpr Dword kServiceAcceptStop = 1;

inline constexpr Dword kServiceStopped = 1;
inline constexpr Dword kServiceStartPending = 2;
inline constexpr Dword kServiceStopPending = 3;
inline constexpr Dword kServiceRunning = 4;

inline constexpr Word kEventLogErrorType = 1;
inline constexpr Word kEventLogInformationType = 4;
}  // namespace win32

// The SERVICE_STATUS record, field for field.
struct ServiceStatus {
  Dword serviceType = 0;
  Dword currentState = 0;
  Dword controlsAccepted = 0;
  Dword win32ExitCode = 0;
  Dword serviceSpecificExitCode = 0;
  Dword checkPoint = 0;
  Dword waitHint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The arguments of CreateServiceW after the manager handle.
struct ServiceDefinition {
  std::wstring serviceName;
  std::wstring displayName;
  Dword desiredAccess = 0;
  Dword serviceType = 0;
  Dword startType = 0;
  Dword errorControl = 0;
  std::wstring binaryPathName;
  std::optional<std::wstring> loadOrderGroup;  // nullopt: no group
  bool requestTag = false;
  std::wstring dependencies;  // NUL-terminated names followed by an empty name
  std::wstring serviceStartName;
  std::optional<std::wstring> password;  // nullopt: no password
};

// The arguments of CreateProcessW that the service host varies. The adapter
// passes no security attributes, the caller's environment and a STARTUPINFOW
// with only its size set.
struct ProcessStart {
  std::wstring applicationName;
  std::wstring commandLine;  // the adapter hands the call a writable copy
  bool inheritHandles = false;
  Dword creationFlags = 0;
  std::wstring currentDirectory;
};

struct ProcessHandles {
  Handle process = nullptr;
  Handle thread = nullptr;
  Dword processId = 0;
};

// The Win32 calls the service host makes, one method per call with the same
// meaning, result and last-error behaviour. The program's logic is written
// against this class; Win32Api forwards to Windows and tests use a fake.
class WindowsApi {
public:
  using ServiceMain = std::function<void()>;
  using ControlHandler = std::function<void(Dword control)>;

  virtual ~WindowsApi() = default;

  virtual Dword GetLastError() = 0;
  virtual void Sleep(Dword milliseconds) = 0;
  // Formatted wide-character output to standard output.
  virtual void Print(std::wstring_view text) = 0;

  // GetModuleFileNameW for the running program: copies at most buffer.size()
  // characters including the terminator and returns the count without it;
  // a result equal to buffer.size() means the path was cut short.
  virtual Dword GetModuleFileName(std::span<wchar_t> buffer) = 0;
  virtual Dword GetFileAttributes(const std::wstring& path) = 0;

  // Service control manager of the local machine, default database.
  virtual Handle OpenSCManager(Dword desiredAccess) = 0;
  virtual Handle CreateService(Handle manager, const ServiceDefinition& definition) = 0;
  virtual Handle OpenService(Handle manager, const std::wstring& name, Dword desiredAccess) = 0;
  virtual bool ControlService(Handle service, Dword control, ServiceStatus& status) = 0;
  virtual bool QueryServiceStatus(Handle service, ServiceStatus& status) = 0;
  virtual bool DeleteService(Handle service) = 0;
  virtual bool CloseServiceHandle(Handle handle) = 0;
  // ConvertStringSecurityDescriptorToSecurityDescriptorW, SDDL revision 1:
  // the descriptor, to be freed with LocalFree, or null.
  virtual Handle ConvertStringSecurityDescriptorToSecurityDescriptor(const std::wstring& sddl) = 0;
  virtual bool SetServiceObjectSecurity(Handle service, Dword securityInformation, Handle descriptor) = 0;
  virtual Handle LocalFree(Handle memory) = 0;

  // Runs a dispatcher table of one service plus the terminating entry.
  virtual bool StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMain serviceMain) = 0;
  virtual Handle RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler handler) = 0;
  virtual bool SetServiceStatus(Handle statusHandle, const ServiceStatus& status) = 0;

  // Unnamed event with default security.
  virtual Handle CreateEvent(bool manualReset, bool initialState) = 0;
  // OpenEventW: an existing named event.
  virtual Handle OpenEvent(Dword desiredAccess, bool inheritHandle, const std::wstring& name) = 0;
  virtual bool SetEvent(Handle event) = 0;
  virtual Dword WaitForSingleObject(Handle object, Dword milliseconds) = 0;
  virtual Dword WaitForMultipleObjects(std::span<const Handle> objects, bool waitAll, Dword milliseconds) = 0;
  virtual bool CreateProcess(const ProcessStart& start, ProcessHandles& handles) = 0;
  virtual bool TerminateProcess(Handle process, Dword exitCode) = 0;
  virtual bool CloseHandle(Handle handle) = 0;

  // Event log of the local machine; entries carry no user and no raw data.
  virtual Handle RegisterEventSource(const std::wstring& sourceName) = 0;
  virtual bool ReportEvent(Handle eventLog, Word type, Word category, Dword eventId,
                           std::span<const std::wstring> strings) = 0;
  virtual bool DeregisterEventSource(Handle eventLog) = 0;
};

}  // namespace service_host
