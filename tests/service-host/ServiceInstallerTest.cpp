/*
 * Checks installing and removing the service against a fake Windows API that logs calls as text
 * and keeps the definition passed to service creation. A test first scripts the fake (failing
 * calls and their codes, the module path, the states that queries return), then runs one operation
 * and compares the printed text. Where the call log is compared, order counts too, so a handle
 * left open or a descriptor not freed shows up as a missing entry.
 */
#include "ServiceInstaller.h"

#include <gtest/gtest.h>

#include <functional>

#include "FakeWindowsApi.h"

namespace service_host {
namespace {

using testing::FakeWindowsApi;
using Calls = std::vector<std::string>;

// Windows' default DACL for a new service without CR (user-defined controls)
// for interactive and service logons.
const std::string kConvertSecurity =
    "ConvertStringSecurityDescriptorToSecurityDescriptor "
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORC;;;IU)(A;;CCLCSWLORC;;;SU)";

TEST(ServiceInstallerTest, InstallRegistersTheServiceWithItsFixedValues) {
  FakeWindowsApi api;
  ServiceInstaller(api).Install();

  EXPECT_EQ(api.Output(), L"CorvaneRelay is installed.\n");
  ASSERT_TRUE(api.created);
  const ServiceDefinition& d = *api.created;
  EXPECT_EQ(d.serviceName, L"CorvaneRelay");
  EXPECT_EQ(d.displayName, L"Corvane Relay Service");
  // The DACL is set through the handle that creation returns, so the right to write it must be
  // asked for here: 0x40000 | 0x4 = 0x40004.
  EXPECT_EQ(d.desiredAccess, 0x40004u);  // query status and WRITE_DAC
  EXPECT_EQ(d.serviceType, 0x10u);
  EXPECT_EQ(d.startType, 2u);
  EXPECT_EQ(d.errorControl, 1u);
  // The quotes belong to the stored value: the directory has a space in it, and without them
  // Windows could take C:\Relay for the program and the rest for its arguments.
  EXPECT_EQ(d.binaryPathName, L"\"C:\\Relay Dir\\relay-service-host.exe\"");
  EXPECT_FALSE(d.loadOrderGroup);
  EXPECT_FALSE(d.requestTag);
  // The dependency list ends with an empty string, so two nulls follow the name: 6 + 2 = 8
  // characters. The length is given because construction from the literal alone would stop at the
  // first null.
  EXPECT_EQ(d.dependencies, std::wstring(L"Wcmsvc\0\0", 8));
  EXPECT_EQ(d.serviceStartName, L"NT AUTHORITY\\LocalService");
  EXPECT_FALSE(d.password);
  // The DACL is set right after creation, before the service could be started.
  EXPECT_EQ(api.Calls(), (Calls{"GetModuleFileName 260", "OpenSCManager 3", kConvertSecurity, "CreateService manager",
                                "SetServiceObjectSecurity service 4 descriptor", "LocalFree descriptor",
                                "CloseServiceHandle manager", "CloseServiceHandle service"}));
}

// The longest path that the 260-character buffer can hold. The two quotes make the stored command
// 261 characters, so it would not fit a buffer of that same size.
TEST(ServiceInstallerTest, InstallTakesAPathThatFillsTheBufferButOne) {
  FakeWindowsApi api;
  api.modulePath = L"C:\\" + std::wstring(256, L'x');  // 259 characters and the terminator
  ServiceInstaller(api).Install();
  EXPECT_EQ(api.Output(), L"CorvaneRelay is installed.\n");
  ASSERT_TRUE(api.created);
  EXPECT_EQ(api.created->binaryPathName, L"\"" + api.modulePath + L"\"");
}

// The expected calls end with the release of what had been acquired by then: nothing before the
// manager is open, then the manager, then the descriptor too, and last the service handle. The
// descriptor goes before the handles.
TEST(ServiceInstallerTest, InstallFailuresReportTheCallAndItsCode) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowsApi&)> setUp;
    std::wstring output;
    std::vector<std::string> calls;
  };
  // Codes are set in decimal and printed as eight hex digits: 1073 (the service exists) gives
  // 0x00000431. The path that is too long has 3 + 257 = 260 characters, which leaves no room for
  // the terminator, hence 0x7a (buffer too small).
  const Case cases[] = {
      {"module path fails", [](FakeWindowsApi& api) { api.failures["GetModuleFileName"] = 5; },
       L"GetModuleFileName failed w/err 0x00000005\n", {"GetModuleFileName 260"}},
      {"module path too long", [](FakeWindowsApi& api) { api.modulePath = L"C:\\" + std::wstring(257, L'x'); },
       L"GetModuleFileName failed w/err 0x0000007a\n", {"GetModuleFileName 260"}},
      {"access denied", [](FakeWindowsApi& api) { api.failures["OpenSCManager"] = 5; },
       L"OpenSCManager failed w/err 0x00000005\n", {"GetModuleFileName 260", "OpenSCManager 3"}},
      {"descriptor cannot be built",
       [](FakeWindowsApi& api) { api.failures["ConvertStringSecurityDescriptorToSecurityDescriptor"] = 8; },
       L"ConvertStringSecurityDescriptorToSecurityDescriptor failed w/err 0x00000008\n",
       {"GetModuleFileName 260", "OpenSCManager 3", kConvertSecurity, "CloseServiceHandle manager"}},
      {"already installed", [](FakeWindowsApi& api) { api.failures["CreateService"] = 1073; },
       L"CreateService failed w/err 0x00000431\n",
       {"GetModuleFileName 260", "OpenSCManager 3", kConvertSecurity, "CreateService manager",
        "LocalFree descriptor", "CloseServiceHandle manager"}},
      // The service stays registered with the default DACL.
      {"DACL cannot be set", [](FakeWindowsApi& api) { api.failures["SetServiceObjectSecurity"] = 5; },
       L"SetServiceObjectSecurity failed w/err 0x00000005\n",
       {"GetModuleFileName 260", "OpenSCManager 3", kConvertSecurity, "CreateService manager",
        "SetServiceObjectSecurity service 4 descriptor", "LocalFree descriptor", "CloseServiceHandle manager",
        "CloseServiceHandle service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowsApi api;
    c.setUp(api);
    ServiceInstaller(api).Install();
    EXPECT_EQ(api.Output(), c.output);
    EXPECT_EQ(api.Calls(), c.calls);
  }
}

TEST(ServiceInstallerTest, RemovePrintsADotForEachPollThatFindsTheServiceStopPending) {
  FakeWindowsApi api;
  // State 3 is stop pending, 1 is stopped. The opening message has one dot of its own and the two
  // pending polls add one each, which makes three; the poll that finds 1 adds none.
  api.queryStates = {3u, 3u, 1u};
  ServiceInstaller(api).Remove();

  EXPECT_EQ(api.Output(),
            L"Stopping CorvaneRelay..."
            L"\nCorvaneRelay is stopped.\n"
            L"CorvaneRelay is removed.\n");
  // 65572 is 0x10024: the rights to delete (0x10000), stop (0x20) and query (0x4) the service. A
  // sleep comes before each query, the first included.
  EXPECT_EQ(api.Calls(),
              (Calls{"OpenSCManager 1", "OpenService manager CorvaneRelay 65572", "ControlService service 1",
                          "Sleep 1000", "QueryServiceStatus service", "Sleep 1000", "QueryServiceStatus service",
                          "Sleep 1000", "QueryServiceStatus service", "DeleteService service",
                          "CloseServiceHandle manager", "CloseServiceHandle service"}));
}

// Deletion is attempted whatever became of the stop, even when the service failed to stop. A
// manager or service that cannot be opened ends the removal earlier.
TEST(ServiceInstallerTest, RemoveCases) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowsApi&)> setUp;
    std::wstring output;
    std::vector<std::string> closes;
  };
  const std::vector<std::string> bothClosed{"CloseServiceHandle manager", "CloseServiceHandle service"};
  // An empty entry in queryStates is a query that fails, and it ends the polling: with 3, nothing,
  // 1 the last 1 is never reached, so the state stays 3 and the stop counts as failed.
  const Case cases[] = {
      {"service not running: the failed stop is not reported",
       [](FakeWindowsApi& api) { api.failures["ControlService"] = 1062; }, L"CorvaneRelay is removed.\n",
       bothClosed},
      {"stopped at the first poll", [](FakeWindowsApi& api) { api.queryStates = {1u}; },
       L"Stopping CorvaneRelay.\nCorvaneRelay is stopped.\nCorvaneRelay is removed.\n", bothClosed},
      {"query fails while pending: the last state received stands",
       [](FakeWindowsApi& api) { api.queryStates = {3u, std::nullopt, 1u}; },
       L"Stopping CorvaneRelay..\nCorvaneRelay failed to stop.\nCorvaneRelay is removed.\n", bothClosed},
      {"query fails at once: the state of the stop control stands",
       [](FakeWindowsApi& api) {
         api.controlStatus.currentState = 1;
         api.queryStates = {std::nullopt};
       },
       L"Stopping CorvaneRelay.\nCorvaneRelay is stopped.\nCorvaneRelay is removed.\n", bothClosed},
      {"service goes back to running", [](FakeWindowsApi& api) { api.queryStates = {3u, 4u}; },
       L"Stopping CorvaneRelay..\nCorvaneRelay failed to stop.\nCorvaneRelay is removed.\n", bothClosed},
      {"delete fails", [](FakeWindowsApi& api) { api.failures["DeleteService"] = 1072; api.failures["ControlService"] = 1062; },
       L"DeleteService failed w/err 0x00000430\n", bothClosed},
      {"no access to the manager", [](FakeWindowsApi& api) { api.failures["OpenSCManager"] = 5; },
       L"OpenSCManager failed w/err 0x00000005\n", {}},
      {"no access to the service", [](FakeWindowsApi& api) { api.failures["OpenService"] = 5; },
       L"OpenService failed w/err 0x00000005\n", {"CloseServiceHandle manager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowsApi api;
    c.setUp(api);
    ServiceInstaller(api).Remove();
    EXPECT_EQ(api.Output(), c.output);
    std::vector<std::string> closes;
    for (const std::string& call : api.Calls()) {
      if (call.rfind("CloseServiceHandle", 0) == 0) closes.push_back(call);
    }
    EXPECT_EQ(closes, c.closes);
  }
}

}  // namespace
}  // namespace service_host
