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
  Handle drainEvent = api_.CreateEvent(true, false);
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
  relayProcessId_.store(relay.processId);

  status_.Report(win32::kServiceRunning, 0, 0);
  eventLog_.Information(L"Corvane relay server started");

  const Ending ending = WaitForTheEnd(stopEvent, drainEvent, relay.process);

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

RelayService::Ending RelayService::WaitForTheEnd(Handle stopEvent, Handle drainEvent, Handle relayProcess) {
  const Handle beforeDrain[] = {stopEvent, drainEvent};
  if (api_.WaitForMultipleObjects(beforeDrain, false, win32::kInfinite) != win32::kWaitObject0 + 1) {
    return Ending::StopControl;
  }
  // The relay drains and ends by itself once its groups have ended; a stop
  // control still ends it at once. With both, the stop event comes first.
  const Handle duringDrain[] = {stopEvent, relayProcess};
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

// The relay's event is opened for the one request and closed again, so a
// relay that has ended leaves no event behind to open. No status is reported:
// the service runs on until the relay has ended.
void RelayService::HandleDrain() {
  const std::wstring name = std::wstring(kRelayDrainEventPrefix) + std::to_wstring(relayProcessId_.load());
  Handle relayEvent = api_.OpenEvent(win32::kEventModifyState, false, name);
  const bool requested = relayEvent != nullptr && api_.SetEvent(relayEvent);
  const Dword error = requested ? 0 : api_.GetLastError();
  if (relayEvent != nullptr) api_.CloseHandle(relayEvent);
  if (!requested) {
    eventLog_.Error(L"Corvane relay drain can't be requested, lastErrorCode = 0x" + HexText::Plain(error));
    return;
  }
  // The entry goes before the hand-over: the service may stop right after it.
  eventLog_.Information(L"Corvane relay drain requested");
  api_.SetEvent(drainEvent_.load());
}

void RelayService::FailStart(Dword error, const std::wstring& message) {
  eventLog_.Error(message);
  status_.Report(win32::kServiceStopped, error, 0);
}

}  // namespace service_host
