/*
 * Forwards the interface's calls to the Win32 functions, turning wide strings and the program's
 * own records into the pointers and structs Windows expects, and BOOL into bool. Failures are
 * passed back as false, null or zero without saving the error code, so a caller has to read
 * GetLastError before it makes another call. The service main and the control handler take a
 * longer way: Windows accepts only bare function pointers, so the callables wait in two
 * process-wide slots and fixed entry functions call them.
 */
#include "Win32Api.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <vector>

// The interface keeps the Win32 names; this file calls the W functions by
// their full names.
#undef GetModuleFileName
#undef GetFileAttributes
#undef OpenSCManager
#undef CreateService
#undef OpenService
#undef StartServiceCtrlDispatcher
#undef RegisterServiceCtrlHandler
#undef CreateEvent
#undef OpenEvent
#undef CreateProcess
#undef RegisterEventSource
#undef ReportEvent
#undef ConvertStringSecurityDescriptorToSecurityDescriptor

namespace service_host {
namespace {

// There is one slot of each kind for the whole process, so a second registration replaces the
// first callable. That fits a process hosting a single service.
WindowsApi::ServiceMain serviceMainSlot;
WindowsApi::ControlHandler controlHandlerSlot;

// The start arguments Windows passes are dropped; the callable takes none.
void WINAPI ServiceMainEntry(DWORD, LPWSTR*) { serviceMainSlot(); }
void WINAPI ControlHandlerEntry(DWORD control) { controlHandlerSlot(control); }

SC_HANDLE AsServiceHandle(Handle handle) { return static_cast<SC_HANDLE>(handle); }

void CopyStatus(const SERVICE_STATUS& from, ServiceStatus& to) {
  to.serviceType = from.dwServiceType;
  to.currentState = from.dwCurrentState;
  to.controlsAccepted = from.dwControlsAccepted;
  to.win32ExitCode = from.dwWin32ExitCode;
  to.serviceSpecificExitCode = from.dwServiceSpecificExitCode;
  to.checkPoint = from.dwCheckPoint;
  to.waitHint = from.dwWaitHint;
}

}  // namespace

Dword Win32Api::GetLastError() { return ::GetLastError(); }

void Win32Api::Sleep(Dword milliseconds) { ::Sleep(milliseconds); }

// fputws needs a terminated string, which a view does not promise, hence the copy. The flush makes
// text without a newline, such as the installer's progress dots, appear at once.
void Win32Api::Print(std::wstring_view text) {
  const std::wstring copy(text);
  std::fputws(copy.c_str(), stdout);
  std::fflush(stdout);
}

// The null module stands for the running program's own executable.
Dword Win32Api::GetModuleFileName(std::span<wchar_t> buffer) {
  return ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
}

Dword Win32Api::GetFileAttributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

Handle Win32Api::OpenSCManager(Dword desiredAccess) { return ::OpenSCManagerW(nullptr, nullptr, desiredAccess); }

// dependencies is a list of names, each ended by a null, with one more null closing the list. Its
// length is not passed on, so the string itself must carry that closing null, as
// ServiceInstaller::Definition makes it do. An absent load order group or password goes through as
// a null pointer, not as an empty string.
Handle Win32Api::CreateService(Handle manager, const ServiceDefinition& d) {
  // Windows writes a tag here only if one is requested; the value is not handed back.
  DWORD tag = 0;
  return ::CreateServiceW(AsServiceHandle(manager), d.serviceName.c_str(), d.displayName.c_str(), d.desiredAccess,
                          d.serviceType, d.startType, d.errorControl, d.binaryPathName.c_str(),
                          d.loadOrderGroup ? d.loadOrderGroup->c_str() : nullptr, d.requestTag ? &tag : nullptr,
                          d.dependencies.c_str(), d.serviceStartName.c_str(),
                          d.password ? d.password->c_str() : nullptr);
}

Handle Win32Api::OpenService(Handle manager, const std::wstring& name, Dword desiredAccess) {
  return ::OpenServiceW(AsServiceHandle(manager), name.c_str(), desiredAccess);
}

bool Win32Api::ControlService(Handle service, Dword control, ServiceStatus& status) {
  SERVICE_STATUS record{};
  const BOOL ok = ::ControlService(AsServiceHandle(service), control, &record);
  // On failure status keeps what the caller had in it.
  if (ok) CopyStatus(record, status);
  return ok != FALSE;
}

bool Win32Api::QueryServiceStatus(Handle service, ServiceStatus& status) {
  SERVICE_STATUS record{};
  const BOOL ok = ::QueryServiceStatus(AsServiceHandle(service), &record);
  if (ok) CopyStatus(record, status);
  return ok != FALSE;
}

// This only marks the service for deletion. Windows removes it once it is stopped and the open
// handles to it are closed.
bool Win32Api::DeleteService(Handle service) { return ::DeleteService(AsServiceHandle(service)) != FALSE; }

bool Win32Api::CloseServiceHandle(Handle handle) { return ::CloseServiceHandle(AsServiceHandle(handle)) != FALSE; }

// Windows allocates the descriptor, and the caller has to release it with LocalFree, as
// ServiceInstaller::Install does on its way out.
Handle Win32Api::ConvertStringSecurityDescriptorToSecurityDescriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

bool Win32Api::SetServiceObjectSecurity(Handle service, Dword securityInformation, Handle descriptor) {
  return ::SetServiceObjectSecurity(AsServiceHandle(service), securityInformation, descriptor) != FALSE;
}

// Null means the memory was freed; on failure the same handle comes back.
Handle Win32Api::LocalFree(Handle memory) { return ::LocalFree(memory); }

bool Win32Api::StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMain serviceMain) {
  // The slot is filled before the dispatcher starts, because the service main runs on another
  // thread as soon as it does.
  serviceMainSlot = std::move(serviceMain);
  // The table entry wants a writable string, so the name is copied. Copy and table can live on
  // this stack frame because the call blocks while the service runs.
  std::vector<wchar_t> name(serviceName.begin(), serviceName.end());
  name.push_back(L'\0');
  // The null entry marks the end of the table.
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainEntry}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

Handle Win32Api::RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler handler) {
  // Stored before registration, so that a control arriving right afterwards finds its handler.
  controlHandlerSlot = std::move(handler);
  return ::RegisterServiceCtrlHandlerW(serviceName.c_str(), ControlHandlerEntry);
}

bool Win32Api::SetServiceStatus(Handle statusHandle, const ServiceStatus& status) {
  // The values are matched by position, so they have to follow the member order of SERVICE_STATUS.
  SERVICE_STATUS record{status.serviceType,   status.currentState,
                        status.controlsAccepted, status.win32ExitCode,
                        status.serviceSpecificExitCode, status.checkPoint,
                        status.waitHint};
  return ::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(statusHandle), &record) != FALSE;
}

// The event has no name, so each call creates a separate one that other code reaches only through
// the handle.
Handle Win32Api::CreateEvent(bool manualReset, bool initialState) {
  return ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
}

Handle Win32Api::OpenEvent(Dword desiredAccess, bool inheritHandle, const std::wstring& name) {
  return ::OpenEventW(desiredAccess, inheritHandle ? TRUE : FALSE, name.c_str());
}

bool Win32Api::SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }

Dword Win32Api::WaitForSingleObject(Handle object, Dword milliseconds) {
  return ::WaitForSingleObject(object, milliseconds);
}

// Without waitAll, a signalled object gives kWaitObject0 plus its index, the lowest index winning
// if several are signalled. Callers can therefore rank objects by order: RelayService puts its
// stop event first, so a result of kWaitObject0 + 1 means that no stop was signalled.
Dword Win32Api::WaitForMultipleObjects(std::span<const Handle> objects, bool waitAll, Dword milliseconds) {
  return ::WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(), waitAll ? TRUE : FALSE,
                                  milliseconds);
}

bool Win32Api::CreateProcess(const ProcessStart& start, ProcessHandles& handles) {
  // CreateProcessW may write to the command line, so it gets a writable, terminated copy instead
  // of the caller's string.
  std::vector<wchar_t> commandLine(start.commandLine.begin(), start.commandLine.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // The null environment lets the new process inherit this one's.
  const BOOL ok = ::CreateProcessW(start.applicationName.c_str(), commandLine.data(), nullptr, nullptr,
                                   start.inheritHandles ? TRUE : FALSE, start.creationFlags, nullptr,
                                   start.currentDirectory.c_str(), &startup, &info);
  if (!ok) return false;
  // From here the caller owns both the process and the thread handle and has to close each. After
  // a failure handles is left unchanged.
  handles.process = info.hProcess;
  handles.thread = info.hThread;
  handles.processId = info.dwProcessId;
  return true;
}

bool Win32Api::TerminateProcess(Handle process, Dword exitCode) { return ::TerminateProcess(process, exitCode) != FALSE; }

bool Win32Api::CloseHandle(Handle handle) { return ::CloseHandle(handle) != FALSE; }

Handle Win32Api::RegisterEventSource(const std::wstring& sourceName) {
  return ::RegisterEventSourceW(nullptr, sourceName.c_str());
}

bool Win32Api::ReportEvent(Handle eventLog, Word type, Word category, Dword eventId,
                           std::span<const std::wstring> strings) {
  // The pointers borrow from strings, which therefore must stay unchanged until the call returns.
  std::vector<LPCWSTR> pointers;
  for (const std::wstring& text : strings) pointers.push_back(text.c_str());
  return ::ReportEventW(eventLog, type, category, eventId, nullptr, static_cast<WORD>(pointers.size()), 0,
                        pointers.data(), nullptr) != FALSE;
}

bool Win32Api::DeregisterEventSource(Handle eventLog) { return ::DeregisterEventSource(eventLog) != FALSE; }

}  // namespace service_host
