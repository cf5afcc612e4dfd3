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

  api_.WaitForSingleObject(stopEvent, win32::kInfinite);

  // Ending a relay that has already exited fails harmlessly.
  api_.TerminateProcess(relay.process, 0);
  api_.CloseHandle(relay.process);
  api_.CloseHandle(relay.thread);

  // The entry goes first: once stopped is reported the process may end.
  eventLog_.Information(L"Corvane relay stopped");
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

void RelayService::HandleControl(Dword control) {
  if (control != win32::kServiceControlStop) return;
  status_.Report(win32::kServiceStopPending, 0, 0);
  api_.SetEvent(stopEvent_.load());
  status_.ReportCurrentStateAgain();
  {
    const std::lock_guard lock(stopControlMutex_);
    stopControlReported_ = true;
  }
  stopControlDone_.notify_all();
}

void RelayService::FailStart(Dword error, const std::wstring& message) {
  eventLog_.Error(message);
  status_.Report(win32::kServiceStopped, error, 0);
}

}  // namespace service_host
