/*
 * Plays the Windows API in memory for tests of the service host. Calls are written down as lines
 * of text, mostly through Record or Fails, and are answered from fields that a test fills in, such
 * as failures, queryStates and namedEvents. The mutex guards the recorded lines, reports, log
 * entries, output and events, and changed_ wakes the waiting methods after a new line, report or
 * signal. The scripted fields and hooks are used without that lock, so a test should set them
 * before other threads call in.
 */
#include "FakeWindowsApi.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Eventually.h"

namespace service_host::testing {
namespace {

// Kept per thread, as Windows does, so a failure on one thread does not replace the error another
// thread is about to read.
thread_local Dword lastError = 0;

std::string Number(Dword value) { return std::to_string(value); }

// Cuts each wide character down to a char, so only ASCII text comes through unchanged in the
// recorded lines.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

constexpr Dword kWaitTimeout = 0x102;

}  // namespace

// Hands out a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<std::string> FakeWindowsApi::Calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ServiceStatus> FakeWindowsApi::Reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<FakeWindowsApi::Entry> FakeWindowsApi::Entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

std::wstring FakeWindowsApi::Output() const {
  const std::lock_guard lock(mutex_);
  return output_;
}

// Looks at the reports already made as well as new ones, and gives up with false after five
// seconds. The predicate runs with the mutex held, so it must not call the methods here that lock
// it.
bool FakeWindowsApi::WaitForReport(const std::function<bool(const ServiceStatus&)>& predicate) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5),
                           [&] { return std::any_of(reports_.begin(), reports_.end(), predicate); });
}

// A line matches when it begins with the prefix, so "Sleep 1" is also met by "Sleep 1000". End the
// prefix with enough arguments to tell such calls apart.
bool FakeWindowsApi::WaitForCall(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  });
}

// Counts from the first recorded call on, not from the moment the wait starts.
bool FakeWindowsApi::WaitForCalls(const std::string& prefix, std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return CountCallsLocked(prefix) >= count; });
}

std::size_t FakeWindowsApi::CountCalls(const std::string& prefix) const {
  const std::lock_guard lock(mutex_);
  return CountCallsLocked(prefix);
}

// The caller must hold the mutex. WaitForCalls counts inside its wait, where the lock is already
// taken, and so cannot go through CountCalls.
std::size_t FakeWindowsApi::CountCallsLocked(const std::string& prefix) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Each OpenEvent makes an event of its own, even for a name opened before, so one signalled event
// among those of the same name is enough.
bool FakeWindowsApi::NamedEventSet(const std::wstring& name) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const std::unique_ptr<Event>& e) { return e->name == name && e->signalled; });
}

void FakeWindowsApi::EndRelayProcess() {
  {
    const std::lock_guard lock(mutex_);
    relayProcess_.signalled = true;
  }
  changed_.notify_all();
}

// Takes the mutex itself, so it must be called before a method locks it, not inside the locked
// part.
void FakeWindowsApi::Record(const std::string& call) {
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  changed_.notify_all();
}

// Records the call first, so failed calls show up too. The failure is looked up by the text before
// the first space: "OpenService manager relay 4" is found under "OpenService", and an entry there
// fails every such call. Without an entry the last error stays as it was.
bool FakeWindowsApi::Fails(const std::string& call) {
  const std::string name = call.substr(0, call.find(' '));
  Record(call);
  const auto failure = failures.find(name);
  if (failure == failures.end()) return false;
  lastError = failure->second;
  return true;
}

// The fixed handles must be compared first, because whatever is left is read as an Event. A handle
// that is neither fixed, null nor made by CreateEvent or OpenEvent must not get here.
std::string FakeWindowsApi::Name(Handle handle) const {
  if (handle == kManager) return "manager";
  if (handle == kService) return "service";
  if (handle == kStatus) return "status";
  if (handle == kEventLog) return "eventlog";
  if (handle == kProcess) return "process";
  if (handle == kThread) return "thread";
  if (handle == kSecurityDescriptor) return "descriptor";
  if (handle == nullptr) return "null";
  // Names are set at creation and never change.
  const std::wstring& name = static_cast<const Event*>(handle)->name;
  return name.empty() ? "event" : Narrow(name);
}

// Only the process and events can be waited for; another fixed handle, such as the thread's, would
// be taken for an Event.
FakeWindowsApi::Event* FakeWindowsApi::Waitable(Handle handle) {
  return handle == kProcess ? &relayProcess_ : static_cast<Event*>(handle);
}

Dword FakeWindowsApi::GetLastError() { return lastError; }

// Returns at once, so loops that pause between tries run through without delay and the pauses can
// be read from the record.
void FakeWindowsApi::Sleep(Dword milliseconds) { Record("Sleep " + Number(milliseconds)); }

void FakeWindowsApi::Print(std::wstring_view text) {
  const std::lock_guard lock(mutex_);
  output_ += text;
}

// The buffer must have room for at least the terminator, since its size less one is used as the
// copy limit.
Dword FakeWindowsApi::GetModuleFileName(std::span<wchar_t> buffer) {
  if (Fails("GetModuleFileName " + Number(static_cast<Dword>(buffer.size())))) return 0;
  // As Windows does: a path that does not fit is cut, terminated, and the
  // buffer size returned with ERROR_INSUFFICIENT_BUFFER.
  const std::size_t copied = std::min(modulePath.size(), buffer.size() - 1);
  std::copy_n(modulePath.begin(), copied, buffer.begin());
  buffer[copied] = L'\0';
  // With a path of 10 characters, a buffer of 10 gets nine of them and returns 10; a buffer of 11
  // gets all ten and also returns 10. The buffer size or the last error tells the two apart.
  if (modulePath.size() >= buffer.size()) {
    lastError = win32::kErrorInsufficientBuffer;
    return static_cast<Dword>(buffer.size());
  }
  lastError = 0;
  return static_cast<Dword>(copied);
}

Dword FakeWindowsApi::GetFileAttributes(const std::wstring& path) {
  Record("GetFileAttributes");
  if (existingPaths.count(path) != 0) return 0x20;
  lastError = 2;  // ERROR_FILE_NOT_FOUND
  return win32::kInvalidFileAttributes;
}

Handle FakeWindowsApi::OpenSCManager(Dword desiredAccess) {
  return Fails("OpenSCManager " + Number(desiredAccess)) ? nullptr : kManager;
}

// The definition is kept only when the call succeeds, so after a failure created still holds what
// it held before.
Handle FakeWindowsApi::CreateService(Handle manager, const ServiceDefinition& definition) {
  if (Fails("CreateService " + Name(manager))) return nullptr;
  created = definition;
  return kService;
}

Handle FakeWindowsApi::OpenService(Handle manager, const std::wstring& name, Dword desiredAccess) {
  if (Fails("OpenService " + Name(manager) + " " + std::string(name.begin(), name.end()) + " " +
            Number(desiredAccess)))
    return nullptr;
  return kService;
}

bool FakeWindowsApi::ControlService(Handle service, Dword control, ServiceStatus& status) {
  if (Fails("ControlService " + Name(service) + " " + Number(control))) return false;
  status = controlStatus;
  return true;
}

// Each call uses up one entry of queryStates: a state is reported with the other fields of
// controlStatus, and an empty entry is a failed query. With the entries 3, empty, 1, the calls
// give 3, a failure and 1, and every later call fails because the list has run out. The failures
// table is not consulted here.
bool FakeWindowsApi::QueryServiceStatus(Handle service, ServiceStatus& status) {
  Record("QueryServiceStatus " + Name(service));
  if (queryStates.empty() || !queryStates.front()) {
    if (!queryStates.empty()) queryStates.pop_front();
    lastError = 6;
    // A failed query may scribble over the record.
    status = ServiceStatus{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    return false;
  }
  status = controlStatus;
  status.currentState = *queryStates.front();
  queryStates.pop_front();
  return true;
}

bool FakeWindowsApi::DeleteService(Handle service) { return !Fails("DeleteService " + Name(service)); }

bool FakeWindowsApi::CloseServiceHandle(Handle handle) {
  Record("CloseServiceHandle " + Name(handle));
  return true;
}

Handle FakeWindowsApi::ConvertStringSecurityDescriptorToSecurityDescriptor(const std::wstring& sddl) {
  return Fails("ConvertStringSecurityDescriptorToSecurityDescriptor " + Narrow(sddl)) ? nullptr
                                                                                     : kSecurityDescriptor;
}

bool FakeWindowsApi::SetServiceObjectSecurity(Handle service, Dword securityInformation, Handle descriptor) {
  return !Fails("SetServiceObjectSecurity " + Name(service) + " " + Number(securityInformation) + " " +
                Name(descriptor));
}

Handle FakeWindowsApi::LocalFree(Handle memory) {
  Record("LocalFree " + Name(memory));
  return nullptr;
}

// The service main runs inside this call on the caller's thread, so the dispatcher returns only
// once it has ended.
bool FakeWindowsApi::StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMain serviceMain) {
  if (Fails("StartServiceCtrlDispatcher " + std::string(serviceName.begin(), serviceName.end()))) return false;
  if (dispatcherRunsServiceMain) serviceMain();
  return true;
}

// Keeps the control handler so that a test can send controls to the service in place of Windows.
Handle FakeWindowsApi::RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler controlHandler) {
  if (Fails("RegisterServiceCtrlHandler " + std::string(serviceName.begin(), serviceName.end()))) return nullptr;
  handler = std::move(controlHandler);
  return kStatus;
}

bool FakeWindowsApi::SetServiceStatus(Handle statusHandle, const ServiceStatus& status) {
  // Gives another thread the chance to interleave if the caller lets it.
  std::this_thread::yield();
  // Only a stopped report asks for the dispatcher's lock; other states are reported even while it
  // is held. Once taken, it is kept until this method returns.
  std::unique_lock dispatcher(dispatcherLock, std::defer_lock);
  if (status.currentState == win32::kServiceStopped && !dispatcher.try_lock()) {
    // This line begins like the report recorded further down, so counting calls by
    // "SetServiceStatus status 1" counts a delayed stop twice.
    Record("SetServiceStatus status 1 waits for the dispatcher");
    // Polled: a timed lock waits in pthread_mutex_clocklock, which g++ 12's
    // thread sanitizer does not follow, so that it took the unlock that came
    // after for the unlock of a free mutex.
    if (!corvane::test::eventually([&] { return dispatcher.try_lock(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(1))) {
      // The stopped status is then missing from the reports, and the caller sees a failed call.
      Record("SetServiceStatus blocked by the dispatcher");
      return false;
    }
  }
  {
    // Line and report are added under one lock, so both lists show concurrent reports in the same
    // order.
    const std::lock_guard lock(mutex_);
    calls_.push_back("SetServiceStatus " + Name(statusHandle) + " " + Number(status.currentState));
    reports_.push_back(status);
  }
  changed_.notify_all();
  return true;
}

Handle FakeWindowsApi::CreateEvent(bool manualReset, bool initialState) {
  if (Fails("CreateEvent " + std::string(manualReset ? "manual" : "auto") + " " +
            (initialState ? "signalled" : "unsignalled")))
    return nullptr;
  const std::lock_guard lock(mutex_);
  // Held by pointer so that the handle given out stays valid when the list grows. CloseHandle does
  // not remove the event, so its name can still be recorded afterwards.
  events_.push_back(std::make_unique<Event>(Event{manualReset, initialState, {}}));
  return events_.back().get();
}

Handle FakeWindowsApi::OpenEvent(Dword desiredAccess, bool inheritHandle, const std::wstring& name) {
  if (Fails("OpenEvent " + Number(desiredAccess) + " " + (inheritHandle ? "inherit" : "private") + " " + Narrow(name)))
    return nullptr;
  // Runs before the name is looked up and without the lock, so the hook can still add the name and
  // let this very call succeed.
  if (onOpenEvent) onOpenEvent();
  if (namedEvents.count(name) == 0) {
    lastError = 2;  // ERROR_FILE_NOT_FOUND
    return nullptr;
  }
  const std::lock_guard lock(mutex_);
  events_.push_back(std::make_unique<Event>(Event{true, false, name}));
  return events_.back().get();
}

bool FakeWindowsApi::SetEvent(Handle event) {
  Record("SetEvent " + Name(event));
  if (event == nullptr) return false;
  {
    const std::lock_guard lock(mutex_);
    static_cast<Event*>(event)->signalled = true;
  }
  changed_.notify_all();
  // By now the event is signalled, the waiters are notified and the lock is free, so the hook may
  // call back into this object.
  if (onSetEvent) onSetEvent();
  return true;
}

Dword FakeWindowsApi::WaitForSingleObject(Handle object, Dword milliseconds) {
  Record("WaitForSingleObject " + Name(object) + " " + Number(milliseconds));
  return WaitForMultipleObjects(std::span<const Handle>(&object, 1), false, milliseconds);
}

Dword FakeWindowsApi::WaitForMultipleObjects(std::span<const Handle> objects, bool waitAll, Dword milliseconds) {
  std::string call = "WaitForMultipleObjects";
  for (Handle object : objects) call += " " + Name(object);
  // A single object is left out because WaitForSingleObject has already recorded its own line
  // before coming here.
  if (objects.size() > 1) Record(call + (waitAll ? " all " : " any ") + Number(milliseconds));
  std::vector<Event*> waitables;
  for (Handle object : objects) waitables.push_back(Waitable(object));
  std::unique_lock lock(mutex_);
  // The first signalled object, as Windows picks the lowest index.
  const auto first = [&] {
    return std::find_if(waitables.begin(), waitables.end(), [](const Event* e) { return e->signalled; });
  };
  // A finite wait lets no time pass: it times out at once unless an object
  // is signalled. An infinite one is bounded so that a broken test fails
  // instead of hanging.
  const auto timeout = milliseconds == win32::kInfinite ? std::chrono::seconds(10) : std::chrono::seconds(0);
  // The condition is tested before any waiting, so even a zero timeout finds an object that is
  // already signalled.
  if (!changed_.wait_for(lock, timeout, [&] { return first() != waitables.end(); })) return kWaitTimeout;
  const auto signalled = first();
  // The lock is still held since the check, so an auto-reset event lets just one waiter through,
  // while a manual-reset one stays signalled for the others. The result is the index: 1 when only
  // the second object is signalled.
  if (!(*signalled)->manualReset) (*signalled)->signalled = false;
  return static_cast<Dword>(signalled - waitables.begin());
}

bool FakeWindowsApi::CreateProcess(const ProcessStart& start, ProcessHandles& handles) {
  if (Fails("CreateProcess")) return false;
  started = start;
  handles = {kProcess, kThread, kProcessId};
  return true;
}

// The hook comes before the call is recorded and its failure decided, so it can act as if
// something happened just before the kill. On success the process handle becomes signalled, which
// ends waits for it; on a scripted failure it is left alone.
bool FakeWindowsApi::TerminateProcess(Handle process, Dword exitCode) {
  if (onTerminateProcess) onTerminateProcess();
  if (Fails("TerminateProcess " + Name(process) + " " + Number(exitCode))) return false;
  if (process == kProcess) EndRelayProcess();
  return true;
}

bool FakeWindowsApi::CloseHandle(Handle handle) {
  Record("CloseHandle " + Name(handle));
  return true;
}

// A caller that wants to log an earlier error must read its code before this call, or it gets the
// one set here.
Handle FakeWindowsApi::RegisterEventSource(const std::wstring& sourceName) {
  const bool failed = Fails("RegisterEventSource " + std::string(sourceName.begin(), sourceName.end()));
  // Event-log calls change the last error even when they succeed.
  if (!failed) lastError = 0x57;
  return failed ? nullptr : kEventLog;
}

bool FakeWindowsApi::ReportEvent(Handle eventLog, Word type, Word category, Dword eventId,
                                 std::span<const std::wstring> strings) {
  Record("ReportEvent " + Name(eventLog));
  const std::lock_guard lock(mutex_);
  // The strings are copied, since the span only refers to the caller's memory and the entry is
  // read after the call.
  entries_.push_back(Entry{type, category, eventId, {strings.begin(), strings.end()}});
  return true;
}

bool FakeWindowsApi::DeregisterEventSource(Handle eventLog) {
  Record("DeregisterEventSource " + Name(eventLog));
  return true;
}

}  // namespace service_host::testing
