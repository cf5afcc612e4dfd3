/*
 * Runs the program against FakeWindowsApi and checks its exit code, console text and event log
 * entries. Without a command it prints the usage text and enters the dispatcher, whose failure is
 * logged. Failures must be set before Run, which makes the calls they affect.
 */
#include "ServiceHostProgram.h"

#include <gtest/gtest.h>

#include <vector>

#include "FakeWindowsApi.h"

namespace service_host {
namespace {

using testing::FakeWindowsApi;

const std::wstring kUsage =
    L"Parameters:\n"
    L" -install  to install the service.\n"
    L" -remove   to remove the service.\n";

TEST(ServiceHostProgramTest, WithoutACommandPrintsUsageAndStartsTheDispatcher) {
  FakeWindowsApi api;
  api.failures["RegisterServiceCtrlHandler"] = 1063;  // ends the service main at once
  // A bare word lacks the leading dash or slash, so it counts as no command and installs nothing.
  EXPECT_EQ(ServiceHostProgram(api).Run(std::vector<std::wstring>{L"install"}), 0);
  EXPECT_EQ(api.Output(), kUsage);
  EXPECT_EQ(api.Calls(), (std::vector<std::string>{"StartServiceCtrlDispatcher CorvaneRelay",
                                                   "RegisterServiceCtrlHandler CorvaneRelay"}));
  EXPECT_TRUE(api.Entries().empty());
}

TEST(ServiceHostProgramTest, ADispatcherFailureGoesToTheEventLogOnly) {
  FakeWindowsApi api;
  api.failures["StartServiceCtrlDispatcher"] = 1063;
  EXPECT_EQ(ServiceHostProgram(api).Run({}), 0);
  EXPECT_EQ(api.Output(), kUsage);
  ASSERT_EQ(api.Entries().size(), 1u);
  const FakeWindowsApi::Entry entry = api.Entries().front();
  EXPECT_EQ(entry.type, 1);
  EXPECT_EQ(entry.category, 0);
  EXPECT_EQ(entry.eventId, 0xC0000001u);
  EXPECT_EQ(entry.strings, (std::vector<std::wstring>{L"CorvaneRelay", L"StartServiceCtrlDispatcher failed"}));
}

TEST(ServiceHostProgramTest, CommandsExitWithZeroWhateverHappens) {
  struct Case {
    std::vector<std::wstring> arguments;
    std::wstring output;
  };
  // An unknown command prints nothing, not even the usage text, and the slash form with a capital
  // letter still installs.
  const Case cases[] = {
      {{L"-bogus"}, L""},
      {{L"/Install"}, L"CorvaneRelay is installed.\n"},
      {{L"-remove"}, L"OpenSCManager failed w/err 0x00000005\n"},
  };
  for (const Case& c : cases) {
    FakeWindowsApi api;
    // Error 5 comes back in the printed message padded to eight digits, 0x00000005.
    if (c.arguments.front() == L"-remove") api.failures["OpenSCManager"] = 5;
    EXPECT_EQ(ServiceHostProgram(api).Run(c.arguments), 0);
    EXPECT_EQ(api.Output(), c.output);
    EXPECT_EQ(api.Entries().size(), 0u);
  }
}

}  // namespace
}  // namespace service_host
