/*
 * Keeps one status record that each report updates and sends while holding the mutex. Begin has to
 * run before the first report, since it supplies the handle.
 */
#include "ServiceStatusReporter.h"

namespace service_host {

void ServiceStatusReporter::Begin(Handle statusHandle) {
  const std::lock_guard lock(mutex_);
  statusHandle_ = statusHandle;
  status_.serviceType = win32::kServiceWin32OwnProcess;
  status_.win32ExitCode = 0;
  status_.serviceSpecificExitCode = 0;
}

void ServiceStatusReporter::Report(Dword state, Dword win32ExitCode, Dword waitHint) {
  const std::lock_guard lock(mutex_);
  ReportLocked(state, win32ExitCode, waitHint);
}

// Calls ReportLocked rather than Report, because the mutex is not recursive and is already held
// here.
void ServiceStatusReporter::ReportCurrentStateAgain() {
  const std::lock_guard lock(mutex_);
  ReportLocked(status_.currentState, 0, 0);
}

void ServiceStatusReporter::ReportLocked(Dword state, Dword win32ExitCode, Dword waitHint) {
  status_.currentState = state;
  status_.win32ExitCode = win32ExitCode;
  status_.waitHint = waitHint;
  // No stop is accepted while the start is pending, the time in which RelayService creates its
  // stop event.
  status_.controlsAccepted = state == win32::kServiceStartPending ? 0 : win32::kServiceAcceptStop;
  if (state == win32::kServiceRunning || state == win32::kServiceStopped) {
    status_.checkPoint = 0;
  } else {
    // Only pending reports use up a number: start pending sends 1, running sends 0, and the next
    // stop pending sends 2.
    status_.checkPoint = checkpoint_++;
  }
  // The result is not examined: there is nobody left to tell.
  api_.SetServiceStatus(statusHandle_, status_);
}

}  // namespace service_host
