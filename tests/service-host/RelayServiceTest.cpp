#include "RelayService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <thread>

#include "FakeWindowsApi.h"

namespace service_host {
namespace {

using testing::FakeWindowsApi;

const ServiceStatus kStartPending{0x10, 2, 0, 0, 0, 1, 3000};
const ServiceStatus kRunning{0x10, 4, 1, 0, 0, 0, 0};
const ServiceStatus kStopped{0x10, 1, 1, 0, 0, 0, 0};

FakeWindowsApi::Entry Information(const std::wstring& message) {
  return {4, 0, 0x40000001, {L"CorvaneRelay", message}};
}

FakeWindowsApi::Entry Error(const std::wstring& message) { return {1, 0, 0xC0000001, {L"CorvaneRelay", message}}; }

// Position of the first call that starts with prefix, or -1.
long IndexOf(const std::vector<std::string>& calls, const std::string& prefix) {
  const auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
}

// Sends a control from the test's thread holding the dispatcher's lock, as
// the dispatcher does.
void SendControl(FakeWindowsApi& api, RelayService& service, Dword control) {
  const std::lock_guard dispatcher(api.dispatcherLock);
  service.HandleControl(control);
}

// Runs the service main on a thread of its own, as the dispatcher does, and
// returns once it is running.
std::thread RunService(FakeWindowsApi& api, RelayService& service) {
  std::thread serviceMain([&] { service.Main(); });
  EXPECT_TRUE(api.WaitForReport([](const ServiceStatus& s) { return s.currentState == win32::kServiceRunning; }));
  return serviceMain;
}

// Runs the service and sends the stop control once it is running.
void RunAndStop(FakeWindowsApi& api) {
  RelayService service(api);
  std::thread serviceMain = RunService(api, service);
  SendControl(api, service, win32::kServiceControlStop);
  serviceMain.join();
}

TEST(RelayServiceTest, StartsTheRelayFromItsOwnDirectory) {
  FakeWindowsApi api;
  RunAndStop(api);

  ASSERT_TRUE(api.started);
  EXPECT_EQ(api.started->applicationName, L"C:\\Relay Dir\\corvane-relay-windows-amd64.exe");
  EXPECT_EQ(api.started->commandLine, L"corvane-relay-windows-amd64.exe --config=RuvazIvConfig.json");
  EXPECT_EQ(api.started->currentDirectory, L"C:\\Relay Dir");
  EXPECT_FALSE(api.started->inheritHandles);
  EXPECT_EQ(api.started->creationFlags, 0u);

  const std::vector<std::string> calls = api.Calls();
  EXPECT_NE(IndexOf(calls, "RegisterServiceCtrlHandler CorvaneRelay"), -1);
  EXPECT_NE(IndexOf(calls, "CreateEvent manual unsignalled"), -1);
  EXPECT_NE(IndexOf(calls, "GetModuleFileName 1024"), -1);
  // The stop event and the drain event; not the relay, which is not watched.
  EXPECT_NE(IndexOf(calls, "WaitForMultipleObjects event event any 4294967295"), -1);
}

// The handler's second report repeats stop pending with the next checkpoint,
// and stopped comes last, however the two threads run: the service main
// reports stopped only after the handler's reports. Reporting stopped while
// the handler still had to report deadlocks on the dispatcher's lock.
TEST(RelayServiceTest, StopEndsTheRelayAndReportsStopped) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowsApi&)> setUp;
  };
  const Case cases[] = {
      {"handler reports before the relay is ended",
       [](FakeWindowsApi& api) {
         api.onTerminateProcess = [&api] {
           EXPECT_TRUE(api.WaitForReport([](const ServiceStatus& s) { return s.checkPoint == 3; }));
         };
       }},
      {"service main has written its last entry before the handler's second report",
       [](FakeWindowsApi& api) {
         // Once the entry is written, a service main that reported stopped
         // now would wait for the dispatcher's lock within moments.
         api.onSetEvent = [&api] {
           EXPECT_TRUE(api.WaitForCall("DeregisterEventSource"));
           EXPECT_FALSE(api.WaitForCall("SetServiceStatus status 1", std::chrono::milliseconds(200)));
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowsApi api;
    c.setUp(api);
    RunAndStop(api);

    EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, {0x10, 3, 1, 0, 0, 2, 0},
                                                         {0x10, 3, 1, 0, 0, 3, 0}, kStopped}));
    EXPECT_EQ(IndexOf(api.Calls(), "SetServiceStatus blocked"), -1);
    EXPECT_EQ(api.Entries(), (std::vector<FakeWindowsApi::Entry>{Information(L"Corvane relay server started"),
                                                                 Information(L"Corvane relay stopped")}));
    const std::vector<std::string> calls = api.Calls();
    const long terminate = IndexOf(calls, "TerminateProcess process 0");
    ASSERT_NE(terminate, -1);
    EXPECT_EQ(calls[terminate + 1], "CloseHandle process");
    EXPECT_EQ(calls[terminate + 2], "CloseHandle thread");
    // The final entry is written before stopped is reported, after which the
    // process may end.
    EXPECT_EQ(calls[terminate + 3], "RegisterEventSource CorvaneRelay");
    EXPECT_EQ(calls[terminate + 4], "ReportEvent eventlog");
    EXPECT_EQ(calls[terminate + 5], "DeregisterEventSource eventlog");
  }
}

TEST(RelayServiceTest, RunningIsReportedBeforeTheStartedEntry) {
  FakeWindowsApi api;
  RunAndStop(api);
  const std::vector<std::string> calls = api.Calls();
  EXPECT_LT(IndexOf(calls, "SetServiceStatus status 4"), IndexOf(calls, "ReportEvent"));
  EXPECT_LT(IndexOf(calls, "CreateProcess"), IndexOf(calls, "SetServiceStatus status 4"));
}

TEST(RelayServiceTest, ARelayThatHasEndedStillLeadsToAStoppedService) {
  FakeWindowsApi api;
  api.failures["TerminateProcess"] = 5;
  RunAndStop(api);
  EXPECT_EQ(api.Reports().back(), kStopped);
  EXPECT_EQ(api.Entries().back(), Information(L"Corvane relay stopped"));
}

TEST(RelayServiceTest, StartFailuresStopWithTheErrorCodeAndAnErrorEntry) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowsApi&)> setUp;
    Dword error;
    std::wstring message;
  };
  const Case cases[] = {
      {"stop event", [](FakeWindowsApi& api) { api.failures["CreateEvent"] = 8; }, 8,
       L"Stop event can't be created, lastErrorCode = 0x8"},
      {"module path", [](FakeWindowsApi& api) { api.failures["GetModuleFileName"] = 0x1f; }, 0x1f,
       L"Can't get module file path, lastErrorCode = 0x1f"},
      {"module path longer than the buffer",
       [](FakeWindowsApi& api) { api.modulePath = L"C:\\" + std::wstring(1021, L'x'); }, 122,
       L"Can't get module file path, lastErrorCode = 0x7a"},
      {"relay missing", [](FakeWindowsApi& api) { api.existingPaths = {L"C:\\Relay Dir\\RuvazIvConfig.json"}; }, 2,
       L"corvane-relay-windows-amd64.exe can't be found in path= C:\\Relay Dir, lastErrorCode = 0x2"},
      {"configuration missing",
       [](FakeWindowsApi& api) { api.existingPaths = {L"C:\\Relay Dir\\corvane-relay-windows-amd64.exe"}; }, 2,
       L"RuvazIvConfig.json can't be found in path= C:\\Relay Dir, lastErrorCode = 0x2"},
      {"relay cannot be started", [](FakeWindowsApi& api) { api.failures["CreateProcess"] = 193; }, 193,
       L"Relay process can't be started lastErrorCode = 0xc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowsApi api;
    c.setUp(api);
    RelayService(api).Main();

    EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, {0x10, 1, 1, c.error, 0, 0, 0}}));
    EXPECT_EQ(api.Entries(), (std::vector<FakeWindowsApi::Entry>{Error(c.message)}));
    const std::vector<std::string> calls = api.Calls();
    EXPECT_LT(IndexOf(calls, "ReportEvent"), IndexOf(calls, "SetServiceStatus status 1"));
    if (c.error != 193) {
      EXPECT_FALSE(api.started);
    }
  }
}

TEST(RelayServiceTest, BoundaryOfTheModulePathBuffer) {
  FakeWindowsApi api;
  const std::wstring directory = L"C:\\" + std::wstring(1000, L'd');
  api.modulePath = directory + L"\\" + std::wstring(1023 - directory.size() - 1, L'h');  // 1023 characters
  api.existingPaths = {directory + L"\\corvane-relay-windows-amd64.exe", directory + L"\\RuvazIvConfig.json"};
  RunAndStop(api);
  ASSERT_TRUE(api.started);
  EXPECT_EQ(api.started->currentDirectory, directory);
}

TEST(RelayServiceTest, NothingIsReportedWhenTheHandlerCannotBeRegistered) {
  FakeWindowsApi api;
  api.failures["RegisterServiceCtrlHandler"] = 1063;
  RelayService(api).Main();
  EXPECT_TRUE(api.Reports().empty());
  EXPECT_TRUE(api.Entries().empty());
  EXPECT_EQ(api.Calls(), (std::vector<std::string>{"RegisterServiceCtrlHandler CorvaneRelay"}));
}

TEST(RelayServiceTest, ControlsOtherThanStopAndDrainAreIgnored) {
  FakeWindowsApi api;
  RelayService service(api);
  std::thread serviceMain([&] { service.Main(); });
  ASSERT_TRUE(api.WaitForReport([](const ServiceStatus& s) { return s.currentState == win32::kServiceRunning; }));
  // The service records its wait for the stop event just after it reports running.
  ASSERT_TRUE(api.WaitForCall("WaitForMultipleObjects"));
  const std::size_t before = api.Calls().size();
  for (Dword control : {2u, 3u, 4u, 5u, 0x81u, 0xFFu}) service.HandleControl(control);
  EXPECT_EQ(api.Calls().size(), before);
  service.HandleControl(win32::kServiceControlStop);
  serviceMain.join();
  EXPECT_EQ(api.Reports().back(), kStopped);
}

TEST(RelayServiceTest, AnEntryWhoseSourceCannotBeOpenedIsDropped) {
  FakeWindowsApi api;
  api.failures["RegisterEventSource"] = 5;
  api.failures["CreateProcess"] = 2;
  RelayService(api).Main();
  EXPECT_TRUE(api.Entries().empty());
  EXPECT_EQ(IndexOf(api.Calls(), "DeregisterEventSource"), -1);
  EXPECT_EQ(api.Reports().back(), (ServiceStatus{0x10, 1, 1, 2, 0, 0, 0}));
}

const std::wstring kRelayDrainEvent = L"Local\\corvane-relay-drain-4242";

// Sends the drain control once the service main waits (after its started
// entry). The control hands over to the service main, which sets the relay's
// event and then waits for the relay's exit beside the stop control.
void SendDrain(FakeWindowsApi& api, RelayService& service) {
  ASSERT_TRUE(api.WaitForCall("WaitForMultipleObjects event event"));
  SendControl(api, service, RelayService::kDrainControl);
  ASSERT_TRUE(api.WaitForCall("WaitForMultipleObjects event process any 4294967295"));
  ASSERT_TRUE(api.NamedEventSet(kRelayDrainEvent));
}

TEST(RelayServiceTest, DrainSetsTheRelaysEventAndTheServiceStopsOnceTheRelayHasEnded) {
  FakeWindowsApi api;
  RelayService service(api);
  std::thread serviceMain = RunService(api, service);
  SendDrain(api, service);
  // The relay's event is opened by its process id with the right to set it, and closed again.
  const std::vector<std::string> calls = api.Calls();
  const long open = IndexOf(calls, "OpenEvent 2 private Local\\corvane-relay-drain-4242");
  ASSERT_NE(open, -1);
  EXPECT_EQ(calls[open + 1], "SetEvent Local\\corvane-relay-drain-4242");
  EXPECT_EQ(calls[open + 2], "CloseHandle Local\\corvane-relay-drain-4242");
  EXPECT_EQ(api.Reports().back(), kRunning);  // until the relay has ended

  api.EndRelayProcess();
  serviceMain.join();
  EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
  EXPECT_EQ(api.Entries(), (std::vector<FakeWindowsApi::Entry>{Information(L"Corvane relay server started"),
                                                               Information(L"Corvane relay drain requested"),
                                                               Information(L"Corvane relay stopped")}));
  EXPECT_EQ(IndexOf(api.Calls(), "TerminateProcess"), -1);
  EXPECT_NE(IndexOf(api.Calls(), "CloseHandle thread"), -1);
  // A stop control that comes once the service stops after the drain reports nothing.
  SendControl(api, service, win32::kServiceControlStop);
  EXPECT_EQ(api.Reports().size(), 3u);
}

TEST(RelayServiceTest, StopDuringADrainEndsTheRelayAtOnce) {
  FakeWindowsApi api;
  RelayService service(api);
  std::thread serviceMain = RunService(api, service);
  SendDrain(api, service);
  SendControl(api, service, win32::kServiceControlStop);
  serviceMain.join();

  EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, {0x10, 3, 1, 0, 0, 2, 0},
                                                       {0x10, 3, 1, 0, 0, 3, 0}, kStopped}));
  EXPECT_NE(IndexOf(api.Calls(), "TerminateProcess process 0"), -1);
  EXPECT_EQ(api.Entries().back(), Information(L"Corvane relay stopped"));
}

// The relay's event is missing when the relay has ended: it is looked for
// every 100 ms for 5 s. An event that cannot be opened otherwise is given up
// at once. Either way an error entry, and the service goes on as if no drain
// was asked for.
TEST(RelayServiceTest, ADrainThatCannotReachTheRelayWritesAnErrorAndChangesNothingElse) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowsApi&)> setUp;
    std::wstring message;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"no such event", [](FakeWindowsApi& api) { api.namedEvents.clear(); },
       L"Corvane relay drain can't be requested, lastErrorCode = 0x2", 51},
      {"access denied", [](FakeWindowsApi& api) { api.failures["OpenEvent"] = 5; },
       L"Corvane relay drain can't be requested, lastErrorCode = 0x5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowsApi api;
    c.setUp(api);
    RelayService service(api);
    std::thread serviceMain = RunService(api, service);
    ASSERT_TRUE(api.WaitForCall("WaitForMultipleObjects"));  // after the started entry
    SendControl(api, service, RelayService::kDrainControl);
    // Having given up, the service main waits for the stop control or the next drain.
    ASSERT_TRUE(api.WaitForCalls("WaitForMultipleObjects event event any", 2));
    EXPECT_EQ(api.Entries().back(), Error(c.message));
    EXPECT_EQ(api.CountCalls("OpenEvent"), c.attempts);
    EXPECT_EQ(api.CountCalls("WaitForSingleObject event 100"), c.attempts - 1);
    EXPECT_EQ(IndexOf(api.Calls(), "SetEvent Local"), -1);
    // The relay's exit is not watched: the service runs on until it is stopped.
    api.EndRelayProcess();
    EXPECT_FALSE(api.WaitForCall("WaitForMultipleObjects event process", std::chrono::milliseconds(200)));
    EXPECT_EQ(api.Reports().back(), kRunning);
    SendControl(api, service, win32::kServiceControlStop);
    serviceMain.join();
    EXPECT_EQ(api.Reports().back(), kStopped);
    EXPECT_EQ(api.Reports().size(), 5u);
  }
}

// The service reports running before the relay has created its event: a
// drain sent then reaches the relay once the event exists.
TEST(RelayServiceTest, ADrainSentBeforeTheRelaysEventExistsReachesItOnceItDoes) {
  FakeWindowsApi api;
  api.namedEvents.clear();
  int attempts = 0;
  api.onOpenEvent = [&] {
    if (++attempts == 4) api.namedEvents.insert(kRelayDrainEvent);
  };
  RelayService service(api);
  std::thread serviceMain = RunService(api, service);
  SendDrain(api, service);
  EXPECT_EQ(api.CountCalls("OpenEvent"), 4u);
  EXPECT_EQ(api.CountCalls("WaitForSingleObject event 100"), 3u);

  api.EndRelayProcess();
  serviceMain.join();
  EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
  EXPECT_EQ(api.Entries(), (std::vector<FakeWindowsApi::Entry>{Information(L"Corvane relay server started"),
                                                               Information(L"Corvane relay drain requested"),
                                                               Information(L"Corvane relay stopped")}));
}

// While the service main looks for the relay's event, the dispatcher is free
// to answer a stop control, which ends the search and the relay at once.
TEST(RelayServiceTest, AStopWhileTheRelaysEventIsLookedForEndsTheRelayAtOnce) {
  FakeWindowsApi api;
  api.namedEvents.clear();
  RelayService service(api);
  int attempts = 0;
  api.onOpenEvent = [&] {
    if (++attempts == 2) std::thread([&] { SendControl(api, service, win32::kServiceControlStop); }).join();
  };
  std::thread serviceMain = RunService(api, service);
  ASSERT_TRUE(api.WaitForCall("WaitForMultipleObjects event event"));
  SendControl(api, service, RelayService::kDrainControl);
  serviceMain.join();

  EXPECT_EQ(api.CountCalls("OpenEvent"), 2u);
  EXPECT_NE(IndexOf(api.Calls(), "TerminateProcess process 0"), -1);
  EXPECT_EQ(api.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, {0x10, 3, 1, 0, 0, 2, 0},
                                                       {0x10, 3, 1, 0, 0, 3, 0}, kStopped}));
  EXPECT_EQ(api.Entries(), (std::vector<FakeWindowsApi::Entry>{Information(L"Corvane relay server started"),
                                                               Information(L"Corvane relay stopped")}));
}

}  // namespace
}  // namespace service_host
