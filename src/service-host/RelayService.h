#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "EventLog.h"
#include "ServiceStatusReporter.h"
#include "WindowsApi.h"

namespace service_host {

// The service "CorvaneRelay": its service main starts the relay from the
// program's own directory and waits for the stop control, whose handler
// hands over through a manual-reset event. The relay is not watched: a
// relay that ends by itself leaves the service running.
class RelayService {
public:
  static constexpr std::size_t kModulePathCapacity = 1024;
  static constexpr Dword kStartWaitHintMs = 3000;

  explicit RelayService(WindowsApi& api) : api_(api), eventLog_(api), status_(api) {}

  // Called by the dispatcher on a thread of its own; returns once stopped.
  void Main();
  // Called by the dispatcher on its own thread with each control code.
  void HandleControl(Dword control);

private:
  // Writes the error entry, then reports stopped with the error code, so that
  // the entry is written before the process may end.
  void FailStart(Dword error, const std::wstring& message);

  WindowsApi& api_;
  EventLog eventLog_;
  ServiceStatusReporter status_;
  // Created by the service main and never closed.
  std::atomic<Handle> stopEvent_{nullptr};
  // Set by the stop control's handler once it has made both its reports. A
  // condition variable rather than std::atomic::wait, whose notification
  // MinGW's libstdc++ 12 can miss where there is no futex (a hang under Wine).
  std::mutex stopControlMutex_;
  std::condition_variable stopControlDone_;
  bool stopControlReported_ = false;
};

}  // namespace service_host
