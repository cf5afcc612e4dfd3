// Loading the configuration: formats, precedence, validation order and the Config line.
#include <gtest/gtest.h>

#include <functional>

#include "Loopback.h"
#include "RelayProcess.h"

namespace e2e {
namespace {

/// Takes the started relay's "Config:" line and stops it by an interrupt.
std::string configLineOf(RelayProcess& relay) {
  // The relay runs until it is told to stop, so the helper waits for the start message,
  // interrupts, and reads the output after the exit, when it is complete. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a string.
  EXPECT_TRUE(relay.waitForOutput("Server started.")) << relay.output();
  relay.interrupt();
  EXPECT_EQ(relay.waitForExit(), 0) << relay.output();
  for (const std::string& line : messages(relay.output())) {
    if (line.rfind("Config:", 0) == 0) return line;
  }
  // Callers compare the result with a full line, so this text makes them fail and shows what the
  // relay did print.
  return "no Config line in: " + relay.output();
}

/// The "Config:" line of the relay started with `arguments`.
std::string configLineOfRun(const std::vector<std::string>& arguments) {
  RelayProcess relay(arguments);
  return configLineOf(relay);
}

/// The "Config:" line of the relay started with `argumentsFor(port)` for a free port.
std::string configLineOnFreePort(const std::function<std::vector<std::string>(int port)>& argumentsFor) {
  // The object returned by startOnFreePort lives to the end of this statement, which keeps its
  // process usable while the line is read.
  return configLineOf(*startOnFreePort(argumentsFor).process);
}

// The result of max_bandwidth 800 and allowed_bandwidth 80%, with defaults elsewhere. The settings
// are in bits per second and the line prints bytes: 800 / 8 = 100, 80% of that is 80, and the soft
// limit is 30% of the allowed value, 24. A field added to the line has to be added here and in the
// other expected lines.
const std::string defaultsLine =
    "Config:&{TokenTimeout:15s AuthTimeout:5s JoinTimeout:5s Port:0 MaxBandwidth:100 AllowedBandwidth:80 "
    "SoftBandwidthLimit:24 SamplingInterval:1s SamplesCount:5 FreeUsersAllowed:true PaidUsersAllowed:true "
    "BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert: Key: Password: PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}";

TEST(Configuration, EveryFormatByExtensionGivesTheSameConfig) {
  TempDir dir;
  // Between them the files vary what must not matter: the case of keys, quotes around 80%,
  // comments, the separators of properties files (=, : and a blank), and a port left out, which
  // gives 0 as well.
  const std::vector<std::pair<std::string, std::string>> files{
      {"relay.json", R"({"Max_Bandwidth": 800, "allowed_bandwidth": "80%", "port": 0})"},
      {"relay.toml", "max_bandwidth = 800\nallowed_bandwidth = \"80%\"\nport = 0\n"},
      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\nport: 0\n"},
      {"relay.yml", "MAX_BANDWIDTH: 800\nallowed_bandwidth: \"80%\"\n"},
      {"relay.properties", "max_bandwidth=800\nallowed_bandwidth : 80%\n# a comment\n"},
      {"relay.props", "max_bandwidth 800\nallowed_bandwidth=80%\n"},
      {"relay.prop", "max_bandwidth=800\nallowed_bandwidth=80%\n"},
      {"relay.hcl", "max_bandwidth = 800\n// comment\nallowed_bandwidth = \"80%\"\n"},
  };
  for (const auto& [name, content] : files) {
    EXPECT_EQ(configLineOfRun({"-c", dir.write(name, content)}), defaultsLine) << name;
  }
}

TEST(Configuration, OptionWinsOverFileWhichWinsOverDefault) {
  TempDir dir;
  int filePort = 0;
  std::string config;
  // The lambda stores the port and the path in outer variables, as the expected text needs the
  // port and the second run loads the same file.
  const std::string fromFile = configLineOnFreePort([&](int port) {
    filePort = port;
    config = dir.write("relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\nport: " + std::to_string(port) +
                                         "\nauth_timeout: 7s\n");
    return std::vector<std::string>{"-c", config};
  });
  // The blank after the port makes the match end there: without it, 808 would also be found in
  // Port:8080.
  EXPECT_NE(fromFile.find("AuthTimeout:7s JoinTimeout:5s Port:" + std::to_string(filePort) + " "), std::string::npos)
      << fromFile;
  int optionPort = 0;
  // The file still holds the first run's port, 800, 80% and 7s, so each of these has to give way
  // to its option.
  const std::string fromOptions = configLineOnFreePort([&](int port) {
    optionPort = port;
    return std::vector<std::string>{"-c", config, "-p", std::to_string(port), "--auth=2s", "--join", "3s",
                                    "--samples=9", "--interval=2s", "--bandwidth=1600", "--allowed=50%",
                                    "--block=anything", "--cutoff=x"};
  });
  // 1600 / 8 = 200, half of it is 100, and 30% of that is 30. The texts given to --block and
  // --cutoff neither stop the start nor show up: both thresholds print 0.
  EXPECT_EQ(fromOptions, "Config:&{TokenTimeout:15s AuthTimeout:2s JoinTimeout:3s Port:" +
                             std::to_string(optionPort) +
                             " MaxBandwidth:200 AllowedBandwidth:100 SoftBandwidthLimit:30 SamplingInterval:2s "
                             "SamplesCount:9 FreeUsersAllowed:true PaidUsersAllowed:true BlockThreshold:0 "
                             "CutoffThreshold:0 TlsEnabled:false Cert: Key: Password: PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}");
}

TEST(Configuration, SeveralConfigurationsPrintTheirLine) {
  TempDir dir;
  // An allowed bandwidth without a percent sign is in bits per second, like the maximum. The test
  // writes no c.pem or k.pem: with TLS off, the start does not depend on them.
  const std::string tls = dir.write("tls.json", R"({"max_bandwidth": 8000, "allowed_bandwidth": 330, "port": 0,
      "token_timeout": "1m30s", "sampling_interval": "500ms", "samples_count": 3, "free_users_allowed": "f",
      "paid_users_allowed": false, "tlsenabled": false, "cert": "c.pem", "key": "k.pem",
      "password": "0123456789abcdef0123456789abcdef"})");
  // 330 / 8 = 41.25 prints as 41, and 30% of 41 is 12.3, rounded up to 13.
  EXPECT_EQ(configLineOfRun({"-c", tls}),
            "Config:&{TokenTimeout:1m30s AuthTimeout:5s JoinTimeout:5s Port:0 MaxBandwidth:1000 AllowedBandwidth:41 "
            "SoftBandwidthLimit:13 SamplingInterval:500ms SamplesCount:3 FreeUsersAllowed:false "
            "PaidUsersAllowed:false BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert:c.pem Key:k.pem "
            "Password:******** PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}");
  const std::string tiny = dir.write("tiny.toml", "max_bandwidth = 100\nallowed_bandwidth = \"7%\"\nport = 0\n"
                                                  "password = \"short\"\n");
  // Small values show the rounding: 100 / 8 = 12.5 prints as 12, 7% of 12 is 0.84 and becomes 1,
  // and the soft limit of 0.3 becomes 1 too. The password gets the same eight asterisks for 5
  // characters as for 32 above, and its failed pattern is reported without ending the start.
  EXPECT_EQ(configLineOfRun({"-c", tiny}),
            "Config:&{TokenTimeout:15s AuthTimeout:5s JoinTimeout:5s Port:0 MaxBandwidth:12 AllowedBandwidth:1 "
            "SoftBandwidthLimit:1 SamplingInterval:1s SamplesCount:5 FreeUsersAllowed:true PaidUsersAllowed:true "
            "BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert: Key: Password:******** "
            "PasswordPatternValid:false DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}");
}

TEST(Configuration, ValidationReportsTheFirstFaultOnly) {
  TempDir dir;
  struct Case {
    std::string json;
    std::string message;
  };
  // Entries with two faults fix the order of the checks: maximum bandwidth, samples, allowed
  // bandwidth, then token timeout. A maximum of 7 bits counts as not set, as 7 / 8 is 0 whole
  // bytes. Durations need a unit, so "15" fails, and neither a blank inside nor the unit d is
  // accepted. The array is valid JSON but holds no keys, and is refused as a parsing error.
  const std::vector<Case> cases{
      {R"({})", "Maximum bandwidth not set."},
      {R"({"max_bandwidth": 7, "allowed_bandwidth": "x"})", "Maximum bandwidth not set."},
      {R"({"max_bandwidth": 800, "samples_count": 0, "allowed_bandwidth": "x"})", "Invalid samples count."},
      {R"({"max_bandwidth": 800})", "Allowed bandwidth not set."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "150%", "token_timeout": "x"})",
       "Allowed bandwidth is invalid."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "801"})", "Allowed bandwidth is invalid."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "token_timeout": "15"})", "Invalid token timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "token_timeout": ""})", "Invalid token timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "auth_timeout": "5 s"})",
       "Invalid authorization timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "join_timeout": "5d"})",
       "Invalid join-to-group timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "sampling_interval": "0s"})",
       "Invalid sampling interval."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "sampling_interval": "-1s"})",
       "Invalid sampling interval."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "drain_timeout": "-1s"})", "Invalid drain timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "drain_timeout": "soon"})", "Invalid drain timeout."},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "TLSENABLED": true, "key": "k.pem"})",
       "Path to private key or certificate is not defined"},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "tlsEnabled": "true", "cert": "c.pem"})",
       "Path to private key or certificate is not defined"},
      {R"([1, 2])", "While parsing config: "},
  };
  for (const Case& c : cases) {
    const Finished run = runRelay({"-c", dir.write("relay.json", c.json)});
    EXPECT_EQ(run.status, 1) << c.json;
    const auto lines = messages(run.output);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    // Only the beginning is compared, because the parsing entry leaves the reader's own detail
    // open.
    EXPECT_EQ(lines[0].rfind("Can't read configuration: " + c.message, 0), 0u) << lines[0];
  }
}

// Values past what the relay can hold or use end the start like every other
// bad value, instead of an allocation failure or a wrapped-around duration.
TEST(Configuration, OptionsPastTheirBoundsAreRefused) {
  TempDir dir;
  const std::string config = dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%"})");
  // 4611686018427387904 is 2^62, which still fits a signed 64-bit integer, so validation has to
  // catch it and not the option parser. The two long durations are 2^63 ns each: their sum, 2^64,
  // would wrap to 0 in 64 bits and leave an ordinary 5s. 1ns is positive but still too short.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"--samples=100000000000", "Invalid samples count."},
      {"--samples=4611686018427387904", "Invalid samples count."},
      {"--auth=9223372036854775808ns9223372036854775808ns5s", "Invalid authorization timeout."},
      {"--interval=1ns", "Invalid sampling interval."},
  };
  for (const auto& [option, message] : cases) {
    const Finished run = runRelay({"-c", config, option});
    EXPECT_EQ(run.status, 1) << option;
    EXPECT_EQ(messages(run.output), std::vector<std::string>{"Can't read configuration: " + message}) << option;
  }
}

TEST(Configuration, UnsupportedTypesAndUnreadableFiles) {
  TempDir dir;
  const std::string upper = dir.write("relay.JSON", "{}");
  const std::string bare = dir.write("relay", "{}");
  // The type comes from the file's extension, case included, so JSON is refused where json loads.
  // The type is what fails here and not the content: an empty object in relay.json gets as far as
  // the message about the maximum bandwidth.
  const std::vector<std::pair<std::string, std::string>> cases{
      {upper, "Can't read configuration: Unsupported Config Type \"JSON\""},
      {bare, "Can't read configuration: Unsupported Config Type \"\""},
      {dir.path() + "/missing.yaml", "Can't read configuration: open " + dir.path() +
                                         "/missing.yaml: no such file or directory"},
  };
  for (const auto& [path, line] : cases) {
    const Finished run = runRelay({"--config", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messages(run.output), std::vector<std::string>{line});
  }
}

TEST(Configuration, AllowedBandwidthThatIsNoNumberEndsWithStatusTwo) {
  TempDir dir;
  // Without one percent sign the first three leave an empty text, "80%" and "80 ", none of them a
  // number, and a minus sign is not accepted either. The YAML quotes keep each text a string.
  for (const std::string text : {"%", "80%%", "80 %", "-5", "abc"}) {
    const Finished run = runRelay({"-c", dir.write("relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: \"" + text +
                                                                    "\"\n")});
    // Status 2 and a message without the usual prefix set this failure apart from a number out of
    // range, such as 150%, which ends with 1.
    EXPECT_EQ(run.status, 2) << text;
    EXPECT_EQ(run.output.rfind("Can't parse allowed bandwidth \"" + text + "\", error: parsing ", 0), 0u)
        << run.output;
    EXPECT_EQ(run.output.find("Config:"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(Configuration, ShippedExamplesLoadAlike) {
  // The examples stand for 1 Gbit/s: 1000000000 / 8 = 125000000 bytes, 80% of which is 100000000,
  // with a soft limit of 30% of that. A changed setting has to be changed in all five files and
  // here.
  const std::string expected =
      "Config:&{TokenTimeout:15s AuthTimeout:5s JoinTimeout:5s Port:0 MaxBandwidth:125000000 "
      "AllowedBandwidth:100000000 SoftBandwidthLimit:30000000 SamplingInterval:1s SamplesCount:5 "
      "FreeUsersAllowed:true PaidUsersAllowed:true BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert: Key: "
      "Password: PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}";
  for (const char* name : {"relay.yaml", "relay.json", "relay.toml", "relay.properties", "relay.hcl"}) {
    // Port 0 keeps the run clear of whatever holds 8080 on this machine.
    EXPECT_EQ(configLineOfRun({"-c", std::string(EXAMPLES_DIR) + "/" + name, "--port=0"}), expected) << name;
  }
}

}  // namespace
}  // namespace e2e
