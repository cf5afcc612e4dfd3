#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "WindowsApi.h"

namespace service_host::testing {

// An in-memory stand-in for the Win32 calls. It records every call in order,
// fails the calls named in `failures` with the given error code, and keeps
// the last error per thread as Windows does. Safe to call from two threads.
class FakeWindowsApi final : public WindowsApi {
public:
  struct Entry {
    Word type = 0;
    Word category = 0;
    Dword eventId = 0;
    std::vector<std::wstring> strings;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Fixed handle values; events are real objects.
  static inline Handle const kManager = reinterpret_cast<Handle>(0x100);
  static inline Handle const kService = reinterpret_cast<Handle>(0x200);
  static inline Handle const kStatus = reinterpret_cast<Handle>(0x300);
  static inline Handle const kEventLog = reinterpret_cast<Handle>(0x400);
  static inline Handle const kProcess = reinterpret_cast<Handle>(0x500);
  static inline Handle const kThread = reinterpret_cast<Handle>(0x600);
  static inline Handle const kSecurityDescriptor = reinterpret_cast<Handle>(0x700);
  static constexpr Dword kProcessId = 4242;

  // Set-up, before the code under test runs.
  std::wstring modulePath = L"C:\\Relay Dir\\relay-service-host.exe";
  std::set<std::wstring> existingPaths = {L"C:\\Relay Dir\\corvane-relay-windows-amd64.exe",
                                          L"C:\\Relay Dir\\RuvazIvConfig.json"};
  // Named events that OpenEvent finds: the relay's drain event by default.
  std::set<std::wstring> namedEvents = {L"Local\\corvane-relay-drain-4242"};
  std::map<std::string, Dword> failures;  // call name -> its last error
  ServiceStatus controlStatus{0x10, 3, 1, 0, 0, 1, 3000};  // what a stop control returns
  std::deque<std::optional<Dword>> queryStates;  // per query: a state, or a failure; empty fails
  bool dispatcherRunsServiceMain = true;
  std::function<void()> onSetEvent;          // runs after the event is signalled
  std::function<void()> onTerminateProcess;  // runs before the process is ended
  std::function<void()> onOpenEvent;         // runs before the name is looked up
  // The dispatcher's own lock: a test holds it while it calls the control
  // handler, as the dispatcher does, and a stopped report takes it after
  // handing over the status (Wine's dispatcher works so). A stopped report
  // that finds it taken records "SetServiceStatus status 1 waits for the
  // dispatcher"; one that waits longer than five seconds fails and is not
  // recorded as a report.
  std::mutex dispatcherLock;

  // Observations.
  std::vector<std::string> Calls() const;
  std::vector<ServiceStatus> Reports() const;
  std::vector<Entry> Entries() const;
  std::wstring Output() const;
  std::optional<ServiceDefinition> created;
  std::optional<ProcessStart> started;
  std::optional<ControlHandler> handler;
  // Waits up to five seconds for a report matching `predicate`.
  bool WaitForReport(const std::function<bool(const ServiceStatus&)>& predicate);
  // Waits up to `timeout` for a call whose record starts with `prefix`.
  bool WaitForCall(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to five seconds for `count` calls whose records start with `prefix`.
  bool WaitForCalls(const std::string& prefix, std::size_t count);
  std::size_t CountCalls(const std::string& prefix) const;
  // Whether the named event has been opened and set.
  bool NamedEventSet(const std::wstring& name) const;
  // The relay process exits by itself; TerminateProcess ends it too.
  void EndRelayProcess();

  Dword GetLastError() override;
  void Sleep(Dword milliseconds) override;
  void Print(std::wstring_view text) override;
  Dword GetModuleFileName(std::span<wchar_t> buffer) override;
  Dword GetFileAttributes(const std::wstring& path) override;
  Handle OpenSCManager(Dword desiredAccess) override;
  Handle CreateService(Handle manager, const ServiceDefinition& definition) override;
  Handle OpenService(Handle manager, const std::wstring& name, Dword desiredAccess) override;
  bool ControlService(Handle service, Dword control, ServiceStatus& status) override;
  bool QueryServiceStatus(Handle service, ServiceStatus& status) override;
  bool DeleteService(Handle service) override;
  bool CloseServiceHandle(Handle handle) override;
  Handle ConvertStringSecurityDescriptorToSecurityDescriptor(const std::wstring& sddl) override;
  bool SetServiceObjectSecurity(Handle service, Dword securityInformation, Handle descriptor) override;
  Handle LocalFree(Handle memory) override;
  bool StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMain serviceMain) override;
  Handle RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler controlHandler) override;
  bool SetServiceStatus(Handle statusHandle, const ServiceStatus& status) override;
  Handle CreateEvent(bool manualReset, bool initialState) override;
  Handle OpenEvent(Dword desiredAccess, bool inheritHandle, const std::wstring& name) override;
  bool SetEvent(Handle event) override;
  Dword WaitForSingleObject(Handle object, Dword milliseconds) override;
  Dword WaitForMultipleObjects(std::span<const Handle> objects, bool waitAll, Dword milliseconds) override;
  bool CreateProcess(const ProcessStart& start, ProcessHandles& handles) override;
  bool TerminateProcess(Handle process, Dword exitCode) override;
  bool CloseHandle(Handle handle) override;
  Handle RegisterEventSource(const std::wstring& sourceName) override;
  bool ReportEvent(Handle eventLog, Word type, Word category, Dword eventId,
                   std::span<const std::wstring> strings) override;
  bool DeregisterEventSource(Handle eventLog) override;

private:
  struct Event {
    bool manualReset = false;
    bool signalled = false;
    std::wstring name;  // empty: unnamed
  };

  void Record(const std::string& call);
  // Records the call; true when it is set up to fail, with the last error set.
  bool Fails(const std::string& call);
  std::string Name(Handle handle) const;
  std::size_t CountCallsLocked(const std::string& prefix) const;
  // The event or the relay process behind a handle.
  Event* Waitable(Handle handle);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<ServiceStatus> reports_;
  std::vector<Entry> entries_;
  std::wstring output_;
  std::vector<std::unique_ptr<Event>> events_;
  Event relayProcess_{true, false, {}};  // signalled once the relay has exited
};

inline void PrintTo(const FakeWindowsApi::Entry& entry, std::ostream* out) {
  *out << "{type " << entry.type << " category " << entry.category << " id " << std::hex << entry.eventId
       << std::dec << " strings";
  for (const std::wstring& text : entry.strings) *out << " \"" << std::string(text.begin(), text.end()) << "\"";
  *out << "}";
}

}  // namespace service_host::testing

namespace service_host {

inline void PrintTo(const ServiceStatus& s, std::ostream* out) {
  *out << "{type " << s.serviceType << " state " << s.currentState << " controls " << s.controlsAccepted
       << " exit " << s.win32ExitCode << " specific " << s.serviceSpecificExitCode << " checkpoint "
       << s.checkPoint << " hint " << s.waitHint << "}";
}

}  // namespace service_host
