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
// relay that ends by itself leaves the service running. The one exception is
// the drain control: once it has asked the relay to drain, the service stops
// when the relay has ended.
class RelayService {
public:
  static constexpr std::size_t kModulePathCapacity = 1024;
  static constexpr Dword kStartWaitHintMs = 3000;
  // A user-defined control ("sc control CorvaneRelay 128").
  static constexpr Dword kDrainControl = 128;
  // How long, and how often, the relay's drain event is looked for when it
  // does not exist (yet).
  static constexpr Dword kDrainRetryIntervalMs = 100;
  static constexpr Dword kDrainRetryLimitMs = 5000;

  explicit RelayService(WindowsApi& api) : api_(api), eventLog_(api), status_(api) {}

  // Called by the dispatcher on a thread of its own; returns once stopped.
  void Main();
  // Called by the dispatcher on its own thread with each control code.
  void HandleControl(Dword control);

private:
  enum class Ending { StopControl, RelayDrained };
  enum class DrainRequest { Sent, Failed, StopControl };
  static constexpr Dword kErrorFileNotFound = 2;

  // Writes the error entry, then reports stopped with the error code, so that
  // the entry is written before the process may end.
  void FailStart(Dword error, const std::wstring& message);
  // Waits for the stop control, or, once a drain request has reached the
  // relay, for the first of the stop control and the relay's exit.
  Ending WaitForTheEnd(Handle stopEvent, Handle drainEvent, const ProcessHandles& relay);
  // Sets the relay's drain event, with its entry either way.
  DrainRequest RequestDrain(Handle stopEvent, Dword relayProcessId);
  bool SetRelayDrainEvent(const std::wstring& name, Dword& error);
  void HandleStop();
  void HandleDrain();

  WindowsApi& api_;
  EventLog eventLog_;
  ServiceStatusReporter status_;
  // Created by the service main and never closed.
  std::atomic<Handle> stopEvent_{nullptr};
  // Set by the drain control's handler for the service main, which asks the
  // relay to drain; created by the service main and never closed.
  std::atomic<Handle> drainEvent_{nullptr};
  // Set by the stop control's handler once it has made both its reports. A
  // condition variable rather than std::atomic::wait, whose notification
  // MinGW's libstdc++ 12 can miss where there is no futex (a hang under Wine).
  std::mutex stopControlMutex_;
  std::condition_variable stopControlDone_;
  bool stopControlReported_ = false;
  // Under stopControlMutex_: whether a stop control has begun, and whether the
  // service main stops because the relay has ended after a drain. Only one of
  // the two can become true first, and it decides who reports stopped last.
  bool stopControlBegun_ = false;
  bool stoppingAfterDrain_ = false;
};

}  // namespace service_host
