// A service manager's stop: SIGTERM takes the interrupt's stop sequence.
#include <gtest/gtest.h>

#include <signal.h>

#include "Loopback.h"
#include "RelayProcess.h"

namespace e2e {
namespace {

TEST(Terminate, RunsTheStopSequenceAndExitsCleanlyWithTheWholeLog) {
  TempDir dir;
  const std::string config =
      dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "port": 0})");
  RelayProcess relay({"-c", config, "--logfile", "relay.log"}, dir.path());
  // The signal is subscribed before the start line is logged.
  for (int i = 0; i < 500 && dir.read("relay.log").find("Server started.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(dir.read("relay.log").find("Server started."), std::string::npos);

  relay.terminate();
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_EQ(relay.output(), "");  // every line went to the file
  // The file holds the whole sequence up to its last line: the writer was
  // flushed and closed, not cut off by the signal.
  const std::string log = dir.read("relay.log");
  const auto lines = messages(log);
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0].rfind("Config:&{", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"Server started.", "Signal received: terminated", "Server synchronous exit...",
                                      "Server stopped."}));
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace e2e
