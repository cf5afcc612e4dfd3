#pragma once

#include <mutex>

#include "WindowsApi.h"

namespace service_host {

// Owns the service's status record and checkpoint counter and hands the
// record to the service control manager. The service main and the control
// handler report from two threads; a lock makes each report one consistent
// record and gives every checkpoint value to exactly one report.
class ServiceStatusReporter {
public:
  static constexpr Dword kFirstCheckpoint = 1;

  explicit ServiceStatusReporter(WindowsApi& api) : api_(api) {}

  // Takes the status handle and sets the fields fixed for the service's life.
  void Begin(Handle statusHandle);
  void Report(Dword state, Dword win32ExitCode, Dword waitHint);
  // Reports the state last reported once more, exit code 0, wait hint 0;
  // reading the state and reporting it happen under one lock.
  void ReportCurrentStateAgain();

private:
  void ReportLocked(Dword state, Dword win32ExitCode, Dword waitHint);

  WindowsApi& api_;
  std::mutex mutex_;
  Handle statusHandle_ = nullptr;
  ServiceStatus status_{};
  Dword checkpoint_ = kFirstCheckpoint;
};

}  // namespace service_host
