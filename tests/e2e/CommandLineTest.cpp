// The relay's command line: usage, option errors, option syntax and exit statuses.
#include <gtest/gtest.h>

#include "Loopback.h"
#include "RelayProcess.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

// The tests compare this text whole, so a new or reworded option has to be changed here too. The
// program name in the first line is the path the relay is started by. The --check-config entry
// spans two literals with no newline between them: it is one output line.
const std::string usageText = std::string("Usage of ") + RELAY_BINARY + ":\n" +
    "      --allowed=\"\": Maximum interface capacity available for Relay (in % or bits/s).\n"
    "      --auth=\"\": Authorization timeout.\n"
    "      --bandwidth=0: Server interface bandwidth (in bits/s).\n"
    "      --bind=\"\": Addresses to listen on, separated by commas (default: every address).\n"
    "      --block=\"\": Threshold at which free clients are not allowed to enter.\n"
    "      --check-config: Load and check the configuration (and the TLS key pair) as a start would, print it and "
    "exit.\n"
    "  -c, --config=\"\": Path to configuration file.\n"
    "      --cutoff=\"\": Threshold at which free clients get disconnected.\n"
    "      --drain=\"\": Drain timeout: how long a drain waits for the last group (0: no limit).\n"
    "      --interval=\"\": Relay sampling interval (string, ex. \"1s\").\n"
    "      --join=\"\": Join timeout.\n"
    "      --logfile=\"\": Path to logfile.\n"
    "  -p, --port=0: Port to run the service on.\n"
    "      --samples=0: Determines number of samples in given unit time to base conclusions on.\n"
    "      --threads=0: Threads serving the relay (0: one per core).\n"
    "      --version: Print the version and exit.\n";

// Status 0 sets the bare command apart from an explicit help option, which prints the same text
// but ends with 2.
TEST(CommandLine, NoArgumentsPrintsUsageAndExitsCleanly) {
  const Finished run = runRelay({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, usageText);
}

TEST(CommandLine, HelpPrintsUsageWithStatusTwo) {
  for (const char* help : {"--help", "-h"}) {
    const Finished run = runRelay({help});
    EXPECT_EQ(run.status, 2) << help;
    EXPECT_EQ(run.output, usageText) << help;
  }
}

TEST(CommandLine, OptionErrorsPrintOneLineThenUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // For a cluster such as -xyz the unknown letter is named and the whole cluster quoted.
  // 99999999999999999999 is all digits but exceeds the largest 64-bit value, about 1.8e19, so it
  // fails by range and not by syntax. The message shows --port=abc with its value, but only -p
  // when the value is a separate word.
  const std::vector<Case> cases{
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"--port=abc"}, "invalid argument \"abc\" for --port=abc: parsing \"abc\": invalid syntax"},
      {{"-p", "12x"}, "invalid argument \"12x\" for -p: parsing \"12x\": invalid syntax"},
      {{"--samples=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for --samples=99999999999999999999: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"--version=1"}, "flag takes no argument: --version=1"},
      {{"--check-config=", "-c", "/x.json"}, "flag takes no argument: --check-config="},
      // The first fault is the one reported, though the parser reads on.
      {{"--nope", "--port=abc"}, "unknown flag: --nope"},
  };
  for (const Case& c : cases) {
    const Finished run = runRelay(c.arguments);
    EXPECT_EQ(run.status, 2) << c.line;
    // Equality over the whole output also proves that a second fault adds no line of its own.
    EXPECT_EQ(run.output, c.line + "\n" + usageText);
  }
}

// Each syntax form must deliver its value: a config path that does not exist
// names itself in the fatal line.
TEST(CommandLine, OptionSyntaxFormsReachTheConfiguration) {
  const std::string missing = "/nonexistent/relay.json";
  // The bare words show that arguments that are no options are passed over, "-c=" that the equals
  // sign does not become part of the path, and the last form that the later of two config options
  // wins over /x.json.
  const std::vector<std::vector<std::string>> forms{
      {"--config=" + missing}, {"--config", missing}, {"-c", missing}, {"-c" + missing},
      {"-c=" + missing},       {"ignored", "-c", missing, "other"},    {"-c", "/x.json", "--config", missing},
  };
  for (const auto& arguments : forms) {
    const Finished run = runRelay(arguments);
    EXPECT_EQ(run.status, 1);
    const auto lines = messages(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_EQ(lines[0], "Can't read configuration: open " + missing + ": no such file or directory");
  }
}

// The version is all that is printed, on the standard output, whatever else
// the line holds: help, option errors, a configuration that does not exist.
TEST(CommandLine, VersionWinsOverEverythingElse) {
  TempDir dir;
  const std::vector<std::string> lines{
      "--version",
      "--nope --version",
      "--version --help",
      "-h --version",
      "-c /nonexistent/relay.json --check-config --port=abc --version",
      "--version --version ignored",
  };
  for (const std::string& line : lines) {
    int status = -1;
    // The shell splits each line into arguments and sends the error stream to a file, so the two
    // streams can be checked apart.
    const std::string standardOutput =
        runCommand(std::string(RELAY_BINARY) + " " + line + " 2>" + dir.path() + "/stderr", &status);
    EXPECT_EQ(status, 0) << line;
    EXPECT_EQ(standardOutput, "corvane-relay " RELAY_VERSION "\n") << line;
    EXPECT_EQ(dir.read("stderr"), "") << line;
  }
  // After "--" it is no option: the start goes on and fails on its configuration.
  const Finished afterDoubleDash = runRelay({"--", "--version"});
  EXPECT_EQ(afterDoubleDash.status, 1);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  // With an argument present the relay does not fall back to usage. --nope is now a plain word and
  // no -c names a file, so there is no extension to take a type from, hence the empty quotes.
  const Finished run = runRelay({"--", "--nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(messages(run.output), std::vector<std::string>{"Can't read configuration: Unsupported Config Type \"\""});
}

TEST(CommandLine, IntegerOptionsTakeEveryBase) {
  TempDir dir;
  const std::string config = dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%"})");
  // Zero in decimal, signed hexadecimal, binary and octal. Validation refuses zero with its own
  // message, so status 1 proves the text was parsed and delivered: a syntax error would give 2,
  // and a lost value would leave the default of 5, with which the relay starts.
  for (const std::string value : {"0", "-0x0", "0b0", "0o0", "00"}) {
    const Finished run = runRelay({"--samples=" + value, "-c", config});
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_EQ(messages(run.output), std::vector<std::string>{"Can't read configuration: Invalid samples count."})
        << value;
  }
}

}  // namespace
}  // namespace e2e
