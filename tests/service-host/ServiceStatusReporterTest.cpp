/*
 * Checks the status records that the reporter sends to the service manager, as a fake Windows API
 * captures them. Begin hands over the status handle and comes before the first report. One test
 * then walks through the states in sequence, the other reports from two threads at once, and both
 * compare whole records.
 */
#include "ServiceStatusReporter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FakeWindowsApi.h"

namespace service_host {
namespace {

using testing::FakeWindowsApi;

TEST(ServiceStatusReporterTest, EachStateSetsControlsCheckpointAndWaitHint) {
  FakeWindowsApi api;
  ServiceStatusReporter reporter(api);
  reporter.Begin(FakeWindowsApi::kStatus);
  reporter.Report(win32::kServiceStartPending, 0, 3000);
  reporter.Report(win32::kServiceRunning, 0, 0);
  reporter.Report(win32::kServiceStopPending, 0, 0);
  reporter.ReportCurrentStateAgain();
  reporter.Report(win32::kServiceStopped, 0, 0);
  reporter.ReportCurrentStateAgain();
  reporter.Report(win32::kServiceStopped, 2, 0);

  // The sixth field is the checkpoint. Its counter goes on across running, which itself reports 0:
  // start pending takes 1, so stop pending gets 2 and the repeat 3. Start pending accepts no
  // controls (third field 0).
  const std::vector<ServiceStatus> expected{
      {0x10, 2, 0, 0, 0, 1, 3000}, {0x10, 4, 1, 0, 0, 0, 0}, {0x10, 3, 1, 0, 0, 2, 0}, {0x10, 3, 1, 0, 0, 3, 0},
      {0x10, 1, 1, 0, 0, 0, 0},    {0x10, 1, 1, 0, 0, 0, 0}, {0x10, 1, 1, 2, 0, 0, 0},
  };
  EXPECT_EQ(api.Reports(), expected);
  for (const std::string& call : api.Calls()) EXPECT_EQ(call.rfind("SetServiceStatus status ", 0), 0u) << call;
}

// The service main and the control handler report from two threads. Every
// report must be one consistent record, and the checkpoints must reach the
// manager once each and in the order they were taken.
TEST(ServiceStatusReporterTest, ReportsFromTwoThreadsAreSerialised) {
  constexpr int kReportsPerThread = 2000;
  FakeWindowsApi api;
  ServiceStatusReporter reporter(api);
  reporter.Begin(FakeWindowsApi::kStatus);
  reporter.Report(win32::kServiceStopPending, 0, 0);

  std::thread handler([&] {
    for (int i = 0; i < kReportsPerThread; ++i) reporter.ReportCurrentStateAgain();
  });
  for (int i = 0; i < kReportsPerThread; ++i) reporter.Report(win32::kServiceStopPending, 0, 0);
  handler.join();

  const std::vector<ServiceStatus> reports = api.Reports();
  ASSERT_EQ(reports.size(), 2u * kReportsPerThread + 1);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Report i must carry checkpoint i + 1, so a lost, repeated or swapped one fails at its index.
    const ServiceStatus expected{0x10, 3, 1, 0, 0, static_cast<Dword>(i + 1), 0};
    ASSERT_EQ(reports[i], expected) << "report " << i;
  }
}

}  // namespace
}  // namespace service_host
