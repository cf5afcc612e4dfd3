// "--check-config": the configuration and the TLS key pair are judged as a
// start judges them, with the start's lines and exit statuses, and nothing is
// bound or created.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "Loopback.h"
#include "RelayProcess.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

std::string configLine(const std::string& fields) {
  return "Config:&{TokenTimeout:15s AuthTimeout:" + fields +
         " MaxBandwidth:100 AllowedBandwidth:80 SoftBandwidthLimit:24 SamplingInterval:1s SamplesCount:5 "
         "FreeUsersAllowed:true PaidUsersAllowed:true BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert: Key: "
         "Password: PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}";
}

const std::string defaultConfigLine = configLine("5s JoinTimeout:5s Port:0");

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST(CheckConfig, JudgesEveryFormatAsAStartDoes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> options;
    int status;
    std::string line;  ///< the whole last line when the status is 0, its start otherwise
  };
  const std::vector<Case> cases{
      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\n", {}, 0, defaultConfigLine},
      {"relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%"})", {}, 0, defaultConfigLine},
      {"relay.toml", "max_bandwidth = 800\nallowed_bandwidth = \"80%\"\n", {}, 0, defaultConfigLine},
      {"relay.hcl", "max_bandwidth = 800\nallowed_bandwidth = \"80%\"\n", {}, 0, defaultConfigLine},
      {"relay.properties", "max_bandwidth=800\nallowed_bandwidth=80%\n", {}, 0, defaultConfigLine},
      // Options override the file as at a start; the port is only printed.
      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\nport: 1\n", {"-p", "9000", "--auth=2s"}, 0,
       configLine("2s JoinTimeout:5s Port:9000")},

      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: \"80%\n", {}, 1,
       "Can't read configuration: While parsing config: "},
      {"relay.json", R"({"max_bandwidth": 800,})", {}, 1, "Can't read configuration: While parsing config: "},
      {"relay.toml", "max_bandwidth = = 800\n", {}, 1, "Can't read configuration: While parsing config: "},
      {"relay.hcl", "max_bandwidth = {\n", {}, 1, "Can't read configuration: While parsing config: "},
      {"relay.properties", "max_bandwidth=800\nallowed_bandwidth=8\\uZZZZ0%\n", {}, 1,
       "Can't read configuration: While parsing config: "},
      {"relay.properties", "max_bandwidth=7\nallowed_bandwidth=80%\n", {}, 1,
       "Can't read configuration: Maximum bandwidth not set."},
      {"relay.toml", "max_bandwidth = 800\nallowed_bandwidth = \"80%\"\nsamples_count = 0\n", {}, 1,
       "Can't read configuration: Invalid samples count."},
      {"relay.hcl", "max_bandwidth = 800\nallowed_bandwidth = \"80%\"\ntoken_timeout = \"15\"\n", {}, 1,
       "Can't read configuration: Invalid token timeout."},
      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\ntlsEnabled: true\nkey: k.pem\n", {}, 1,
       "Can't read configuration: Path to private key or certificate is not defined"},
      {"relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%"})", {"--allowed=150%"}, 1,
       "Can't read configuration: Allowed bandwidth is invalid."},
      {"relay.JSON", "{}", {}, 1, "Can't read configuration: Unsupported Config Type \"JSON\""},
      {"relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "8O%"})", {}, 2,
       "Can't parse allowed bandwidth \"8O%\", error: parsing "},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> arguments = with({"-c", dir.write(c.name, c.content)}, c.options);
    const Finished check = runRelay(with(arguments, {"--check-config"}));
    const auto lines = messages(check.output);
    EXPECT_EQ(check.status, c.status) << c.content;
    ASSERT_EQ(lines.size(), 1u) << check.output;
    if (c.status == 0) {
      EXPECT_EQ(lines[0], c.line);
      continue;
    }
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    // A refused file ends a start the same way, line for line.
    const Finished start = runRelay(arguments);
    EXPECT_EQ(start.status, check.status) << c.content;
    EXPECT_EQ(messages(start.output), lines);
  }
  const Finished missing = runRelay({"--check-config", "-c", dir.path() + "/missing.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(messages(missing.output), std::vector<std::string>{"Can't read configuration: open " + dir.path() +
                                                               "/missing.yaml: no such file or directory"});
}

/// Certificates and keys made by the openssl command.
class KeyFiles {
 public:
  KeyFiles() {
    make("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout key.pem -out cert.pem");
    make("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-rsa.pem");
    make("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    dir_.write("garbage.pem", "not a PEM file\n");
    std::filesystem::create_directory(path("directory.pem"));
  }
  [[nodiscard]] std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  /// A configuration in TLS mode with these two files.
  [[nodiscard]] std::string config(const std::string& cert, const std::string& key) const {
    return dir_.write("relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: 80%\ntlsEnabled: true\ncert: " +
                                        path(cert) + "\nkey: " + path(key) + "\n");
  }

 private:
  void make(const std::string& command) {
    int status = -1;
    const std::string output = runCommand("cd " + dir_.path() + " && " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
  }
  TempDir dir_;
};

/// The text of the "Server error:" line of a start, the listener's report.
std::string serverErrorOfStart(const std::string& config) {
  const Finished start = runRelay({"-c", config});
  EXPECT_EQ(start.status, 1) << start.output;
  for (const std::string& line : messages(start.output)) {
    if (line.rfind("Server error: ", 0) == 0) return line.substr(std::string("Server error: ").size());
  }
  return "no Server error line in: " + start.output;
}

// The check loads the pair as the TLS listener does: what the listener would
// refuse at start, the check refuses first, as a configuration error.
TEST(CheckConfig, TlsKeyPairIsLoadedAsTheListenerLoadsIt) {
  const KeyFiles files;
  {
    const Finished good = runRelay({"--check-config", "-c", files.config("cert.pem", "key.pem")});
    EXPECT_EQ(good.status, 0) << good.output;
    const auto lines = messages(good.output);
    ASSERT_EQ(lines.size(), 1u) << good.output;
    EXPECT_NE(lines[0].find(" TlsEnabled:true Cert:" + files.path("cert.pem") + " Key:" + files.path("key.pem")),
              std::string::npos)
        << lines[0];
  }
  struct Case {
    std::string cert;
    std::string key;
    std::string error;  ///< the whole error, or its start when it ends in ": "
  };
  const std::vector<Case> cases{
      {"cert.pem", "none.pem", "open " + files.path("none.pem") + ": no such file or directory"},
      {"none.pem", "key.pem", "open " + files.path("none.pem") + ": no such file or directory"},
      // A key of the certificate's type is compared while loading, one of another type afterwards.
      {"cert.pem", "other-rsa.pem", "tls: failed to load key pair: "},
      {"cert.pem", "ec.pem", "tls: private key does not match public key"},
      {"cert.pem", "garbage.pem", "tls: failed to load key pair: "},
      {"garbage.pem", "key.pem", "tls: failed to load key pair: "},
      {"cert.pem", "directory.pem", "tls: failed to load key pair: "},
  };
  for (const Case& c : cases) {
    const std::string config = files.config(c.cert, c.key);
    const Finished check = runRelay({"--check-config", "-c", config});
    EXPECT_EQ(check.status, 1) << c.cert << " " << c.key;
    const auto lines = messages(check.output);
    ASSERT_EQ(lines.size(), 2u) << check.output;
    EXPECT_EQ(lines[0].rfind("Config:&{", 0), 0u) << lines[0];
    const std::string fatal = "Can't read configuration: ";
    ASSERT_EQ(lines[1].rfind(fatal, 0), 0u) << lines[1];
    const std::string error = lines[1].substr(fatal.size());
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size()) << "OpenSSL's reason is missing";
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(serverErrorOfStart(config), error) << c.cert << " " << c.key;
  }
}

TEST(CheckConfig, BindsNothingAndCreatesNoLogFile) {
  // The port is held on every interface, as the relay wants it: a start fails there.
  const HeldPort held = holdPortOnEveryInterface();
  ASSERT_GE(held.descriptor, 0);
  const int holder = held.descriptor;
  const std::string port = std::to_string(held.port);

  TempDir dir;
  const std::string config =
      dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "port": )" + port + "}");
  const Finished start = runRelay({"-c", config});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.output.find("Server error: listen tcp :" + port + ": bind: address already in use"),
            std::string::npos)
      << start.output;

  // The log file option is accepted and left alone: the verdict goes to the
  // standard error stream.
  const Finished check = runRelay({"--check-config", "-c", config, "--logfile", "relay.log"}, dir.path());
  ::close(holder);
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(messages(check.output), std::vector<std::string>{configLine("5s JoinTimeout:5s Port:" + port)});
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/relay.log"));
}

}  // namespace
}  // namespace e2e
