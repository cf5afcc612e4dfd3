#include "RelayService.h"

#include "HexText.h"
#include "ModulePath.h"
#include "ServiceHostNames.h"

namespace service_host {

void RelayService::Main() {
  Handle statusHandle =
      api_.RegisterServiceCtrlHandler(std::wstring(kServiceName), [this](Dword control) { HandleControl(control); });
  if (statusHandle == nullptr) return;

  status_.Begin(statusHandle);
  status_.Report(win32::kServiceStartPending, 0, kStartWaitHintMs);

  Handle stopEvent = api_.CreateEvent(true, false);
  if (stopEvent == nullptr) {
    const Dword error = api_.GetLastError();
    FailStart(error, L"Stop event can't be created, lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }
  stopEvent_.store(stopEvent);
  // Auto-reset: each wait that takes a drain request consumes it, so a request
  // that could not reach the relay leaves the service waiting for the next.
  Handle drainEvent = api_.CreateEvent(false, false);
  if (drainEvent == nullptr) {
    const Dword error = api_.GetLastError();
    FailStart(error, L"Drain event can't be created, lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }
  drainEvent_.store(drainEvent);

  const ModulePath::Result module = ModulePath::Read(api_, kModulePathCapacity);
  if (!module.path) {
    FailStart(module.error, L"Can't get module file path, lastErrorCode = 0x" + HexText::Plain(module.error));
    return;
  }
  const std::wstring directory = ModulePath::Directory(*module.path);
  const std::wstring relayPath = directory + L"\\" + std::wstring(kRelayExecutable);
  const std::wstring configurationPath = directory + L"\\" + std::wstring(kRelayConfiguration);

  if (api_.GetFileAttributes(relayPath) == win32::kInvalidFileAttributes) {
    const Dword error = api_.GetLastError();
    FailStart(error, std::wstring(kRelayExecutable) + L" can't be found in path= " + directory +
                         L", lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }
  if (api_.GetFileAttributes(configurationPath) == win32::kInvalidFileAttributes) {
    const Dword error = api_.GetLastError();
    FailStart(error, std::wstring(kRelayConfiguration) + L" can't be found in path= " + directory +
                         L", lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }

  ProcessStart start;
  start.applicationName = relayPath;
  start.commandLine = kRelayCommandLine;
  start.inheritHandles = false;
  start.creationFlags = 0;
  start.currentDirectory = directory;
  ProcessHandles relay;
  if (!api_.CreateProcess(start, relay)) {
    const Dword error = api_.GetLastError();
    FailStart(error, L"Relay process can't be started lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }

  status_.Report(win32::kServiceRunning, 0, 0);
  eventLog_.Information(L"Corvane relay server started");

  const Ending ending = WaitForTheEnd(stopEvent, drainEvent, relay);

  if (ending == Ending::StopControl) {
    // Ending a relay that has already exited fails harmlessly.
    api_.TerminateProcess(relay.process, 0);
  }
  api_.CloseHandle(relay.process);
  api_.CloseHandle(relay.thread);

  // The entry goes first: once stopped is reported the process may end.
  eventLog_.Information(L"Corvane relay stopped");
  if (ending == Ending::RelayDrained) {
    // No stop control is being answered, and none that comes now reports.
    status_.Report(win32::kServiceStopped, 0, 0);
    return;
  }
  // The dispatcher calls the control handler under a lock of its own, and the
  // stopped report takes that lock too (Wine's dispatcher does) while it holds
  // the reporter's lock. A handler still about to make its second report would
  // then wait for the reporter's lock, the stopped report for the dispatcher's,
  // and the stop control would never be answered. So stopped is reported only
  // after the handler's last report; that report thus repeats stop pending.
  {
    std::unique_lock lock(stopControlMutex_);
    stopControlDone_.wait(lock, [this] { return stopControlReported_; });
  }
  status_.Report(win32::kServiceStopped, 0, 0);
}

RelayService::Ending RelayService::WaitForTheEnd(Handle stopEvent, Handle drainEvent, const ProcessHandles& relay) {
  const Handle beforeDrain[] = {stopEvent, drainEvent};
  for (;;) {
    if (api_.WaitForMultipleObjects(beforeDrain, false, win32::kInfinite) != win32::kWaitObject0 + 1) {
      return Ending::StopControl;
    }
    const DrainRequest request = RequestDrain(stopEvent, relay.processId);
    if (request == DrainRequest::Sent) break;
    if (request == DrainRequest::StopControl) return Ending::StopControl;
  }
  // The relay drains and ends by itself once its groups have ended; a stop
  // control still ends it at once. With both, the stop event comes first.
  const Handle duringDrain[] = {stopEvent, relay.process};
  if (api_.WaitForMultipleObjects(duringDrain, false, win32::kInfinite) != win32::kWaitObject0 + 1) {
    return Ending::StopControl;
  }
  // A stop control that has begun meanwhile is answered as usual, and stopped
  // waits for its reports; one that comes later reports nothing.
  const std::lock_guard lock(stopControlMutex_);
  if (stopControlBegun_) return Ending::StopControl;
  stoppingAfterDrain_ = true;
  return Ending::RelayDrained;
}

void RelayService::HandleControl(Dword control) {
  if (control == win32::kServiceControlStop) {
    HandleStop();
  } else if (control == kDrainControl) {
    HandleDrain();
  }
}

void RelayService::HandleStop() {
  {
    const std::lock_guard lock(stopControlMutex_);
    // The relay has ended after a drain and the service main reports stopped:
    // a stop pending now could follow it, and would wait for the dispatcher's
    // lock as the service main's stopped report does (see Main).
    if (stoppingAfterDrain_) return;
    stopControlBegun_ = true;
  }
  status_.Report(win32::kServiceStopPending, 0, 0);
  api_.SetEvent(stopEvent_.load());
  status_.ReportCurrentStateAgain();
  {
    const std::lock_guard lock(stopControlMutex_);
    stopControlReported_ = true;
  }
  stopControlDone_.notify_all();
}

// The handler only hands the request over: finding the relay's event may take
// the service main seconds, and the dispatcher would answer no other control
// meanwhile.
void RelayService::HandleDrain() { api_.SetEvent(drainEvent_.load()); }

// The service reports running right after it has created the relay, which
// creates its event a moment later: a drain sent in between finds no event
// yet, so a missing event is looked for again for a while. The waits between
// the attempts are on the stop event, so a stop control ends them at once.
RelayService::DrainRequest RelayService::RequestDrain(Handle stopEvent, Dword relayProcessId) {
  const std::wstring name = std::wstring(kRelayDrainEventPrefix) + std::to_wstring(relayProcessId);
  Dword error = 0;
  for (Dword waited = 0;; waited += kDrainRetryIntervalMs) {
    if (SetRelayDrainEvent(name, error)) {
      eventLog_.Information(L"Corvane relay drain requested");
      return DrainRequest::Sent;
    }
    if (error != kErrorFileNotFound || waited >= kDrainRetryLimitMs) break;
    if (api_.WaitForSingleObject(stopEvent, kDrainRetryIntervalMs) == win32::kWaitObject0) {
      return DrainRequest::StopControl;
    }
  }
  eventLog_.Error(L"Corvane relay drain can't be requested, lastErrorCode = 0x" + HexText::Plain(error));
  return DrainRequest::Failed;
}

// The relay's event is opened for the one request and closed again, so a
// relay that has ended leaves no event behind to open.
bool RelayService::SetRelayDrainEvent(const std::wstring& name, Dword& error) {
  Handle relayEvent = api_.OpenEvent(win32::kEventModifyState, false, name);
  const bool set = relayEvent != nullptr && api_.SetEvent(relayEvent);
  if (!set) error = api_.GetLastError();
  if (relayEvent != nullptr) api_.CloseHandle(relayEvent);
  return set;
}

void RelayService::FailStart(Dword error, const std::wstring& message) {
  eventLog_.Error(message);
  status_.Report(win32::kServiceStopped, error, 0);
}

}  // namespace service_host
