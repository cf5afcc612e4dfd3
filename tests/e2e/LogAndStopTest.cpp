// The log file and the two ways the relay stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "Eventually.h"
#include "Loopback.h"
#include "RelayProcess.h"

namespace e2e {
namespace {

// Tests that never connect to the relay pass 0 as `port`. The file goes into `dir`, so it counts
// among the names the stamped-file test lists.
std::string minimalConfig(const TempDir& dir, int port) {
  return dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "port": )" +
                                     std::to_string(port) + "}");
}

TEST(Stop, InterruptRunsTheStopSequenceAndExitsCleanly) {
  TempDir dir;
  RelayProcess relay({"-c", minimalConfig(dir, 0)});
  ASSERT_TRUE(relay.waitForOutput("Server started."));
  relay.interrupt();
  EXPECT_EQ(relay.waitForExit(), 0);
  const auto lines = messages(relay.output());
  // One configuration line and four fixed messages. The size is asserted first because the checks
  // below index into `lines` and step past its first element.
  ASSERT_EQ(lines.size(), 5u) << relay.output();
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test. The rest of the line is left open.
  EXPECT_EQ(lines[0].rfind("Config:&{", 0), 0u);
  // Comparing the whole tail at once checks the order of the stop sequence as well as its wording.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"Server started.", "Signal received: interrupt",
                                      "Server synchronous exit...", "Server stopped."}));
  // The header: local date and time, then the source file and line.
  EXPECT_TRUE(std::regex_search(relay.output(), std::regex(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: Server started\.\n)")))
      << relay.output();
}

TEST(Stop, PortInUseStopsTheRelayWithFailureStatus) {
  // Hold the port on every interface, as the relay wants it.
  const HeldPort held = holdPortOnEveryInterface();
  // A failed hold returns descriptor -1 and port 0. Going on with that would start the relay on a
  // port nobody holds.
  ASSERT_GE(held.descriptor, 0);
  const int holder = held.descriptor;
  const int port = held.port;

  TempDir dir;
  // The holder must stay open until this run has finished; closing it earlier would let the relay
  // listen and never fail.
  const Finished run = runRelay({"-c", minimalConfig(dir, port)});
  ::close(holder);
  EXPECT_EQ(run.status, 1);
  const auto lines = messages(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;
  // The start line comes before the listen error, so seeing it in the output does not prove that
  // the relay is listening.
  EXPECT_EQ(lines[1], "Server started.");
  EXPECT_EQ(lines[2], "Server error: listen tcp :" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(lines[3], "Server synchronous exit...");
  EXPECT_EQ(lines[4], "Server stopped.");
}

TEST(LogFile, FreshFileIsCreatedAndHoldsEveryLine) {
  TempDir dir;
  // The log name is relative and is read back through `dir`, which is why the directory is passed
  // along with the arguments.
  RelayProcess relay({"-c", minimalConfig(dir, 0), "--logfile", "relay.log"}, dir.path());
  // The start line shows in the file, not on a stream this test can wait on.
  EXPECT_TRUE(corvane::test::eventually(
      [&] { return dir.read("relay.log").find("Server started.") != std::string::npos; }, 10s));
  relay.interrupt();
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_EQ(relay.output(), "");  // nothing on the standard error stream
  const auto lines = messages(dir.read("relay.log"));
  ASSERT_EQ(lines.size(), 5u) << dir.read("relay.log");
  EXPECT_EQ(lines[0].rfind("Config:&{", 0), 0u);
  EXPECT_EQ(lines[4], "Server stopped.");
}

TEST(LogFile, ExistingFileStaysUntouchedAndAStampedFileIsUsed) {
  TempDir dir;
  dir.write("relay.log", "earlier run\n");
  RelayProcess relay({"-c", minimalConfig(dir, 0), "--logfile=relay.log"}, dir.path());
  // The stamped file appears before the relay listens for the interrupt:
  // wait for the start line in it.
  const auto startedIn = [&dir](const std::vector<std::string>& names) {
    // Only the stamped name has a '|'; relay.json and relay.log do not. The names are listed anew
    // on each try because the file appears some time after the start.
    for (const auto& name : names) {
      if (name.find('|') != std::string::npos && dir.read(name).find("Server started.") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(corvane::test::eventually([&] { return startedIn(dir.fileNames()); }, 10s));
  relay.interrupt();
  EXPECT_EQ(relay.waitForExit(), 0);
  EXPECT_EQ(dir.read("relay.log"), "earlier run\n");
  const std::vector<std::string> names = dir.fileNames();
  // The configuration, the untouched log and exactly one stamped file.
  ASSERT_EQ(names.size(), 3u);
  // In byte order '.' comes before '|', so a sorted list reads relay.json, relay.log, relay|...
  // and the stamped name is last.
  const std::string stamped = names[0] == "relay.json" ? names[2] : names[0];
  // The whole name must match, as "relay|2024-01-31|10-20-30|UTC.log" does.
  EXPECT_TRUE(std::regex_match(stamped, std::regex(R"(relay\|\d{4}-\d{2}-\d{2}\|\d{2}-\d{2}-\d{2}\|[A-Za-z0-9+-]+\.log)")))
      << stamped;
  EXPECT_NE(dir.read(stamped).find("Server stopped."), std::string::npos);
}

TEST(LogFile, InvalidNamesEndTheStartWithFailureStatus) {
  TempDir dir;
  // No dot at all, nothing after the dot, and a '|', the character that separates the parts of a
  // stamped name.
  for (const std::string name : {"relay", "relay.", "re|lay.log"}) {
    const Finished run = runRelay({"-c", minimalConfig(dir, 0), "--logfile", name}, dir.path());
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(messages(run.output),
              std::vector<std::string>{"ERROR: Can't open/create rotated log file \"" + name + "\": Invalid filename."});
  }
  // This name is well formed, so the failure comes from opening the file, and the message carries
  // the system's reason instead of "Invalid filename."
  const Finished missingDirectory = runRelay({"-c", minimalConfig(dir, 0), "--logfile", "no/such/relay.log"}, dir.path());
  EXPECT_EQ(missingDirectory.status, 1);
  EXPECT_EQ(messages(missingDirectory.output),
            std::vector<std::string>{"ERROR: Can't open/create rotated log file \"no/such/relay.log\": open "
                                     "no/such/relay.log: no such file or directory"});
}

}  // namespace
}  // namespace e2e
