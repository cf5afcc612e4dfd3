// Where the relay listens: every address by default, the `bind` addresses
// alone when set, and /relayMetrics on a port of its own with `metrics_bind`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Loopback.h"
#include "RelayProcess.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

/// The relay on a free port with `extraJson(port)` added to its configuration;
/// ready once it logged where it listens (or, on every address, once it accepts).
class ListeningRelay {
 public:
  // The configuration has to name the port, so it is written inside the callback, where the port
  // is known. The extra text lands straight after the port number, so it must be empty or start
  // with a comma.
  explicit ListeningRelay(const std::function<std::string(int port)>& extraJson) {
    StartedRelay started = startOnFreePort([&](int port) {
      const std::string config =
          dir_.write("relay.json", R"({"max_bandwidth": 800000000, "allowed_bandwidth": "80%", "port": )" +
                                       std::to_string(port) + extraJson(port) + "}");
      return std::vector<std::string>{"-c", config};
    });
    port_ = started.port;
    relay_ = std::move(started.process);
  }
  // Each test that uses this class also checks the stop: an interrupt must end the relay with
  // status 0, and its output is shown if it does not.
  ~ListeningRelay() {
    relay_->interrupt();
    EXPECT_EQ(relay_->waitForExit(), 0) << relay_->output();
  }
  ListeningRelay(const ListeningRelay&) = delete;
  ListeningRelay& operator=(const ListeningRelay&) = delete;

  [[nodiscard]] int port() const { return port_; }
  RelayProcess& process() { return *relay_; }

 private:
  // Declared before relay_ and so destroyed after it: the configuration's directory outlives the
  // process object.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<RelayProcess> relay_;
};

/// A socket listening on 127.0.0.1 alone, on a port the system picked.
struct HeldLoopbackPort {
  // The zeroed address asks for port 0, which lets the system choose a free one, and getsockname
  // reads back its choice. If a step fails, the port member stays 0, so a test has to check it
  // before use.
  HeldLoopbackPort() {
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(descriptor, 1) == 0 &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~HeldLoopbackPort() { ::close(descriptor); }
  int descriptor = -1;
  int port = 0;
};

TEST(Bind, TheRelayAnswersOnEachConfiguredAddressAndNoOther) {
  struct Case {
    std::string bind;  ///< JSON list, or empty for the default
    std::string atIpv4;
    std::string atIpv6;
  };
  const Case cases[] = {
      {"", "200", "200"},
      {R"(["127.0.0.1"])", "200", "refused"},
      {R"(["::1"])", "refused", "200"},
      {R"(["127.0.0.1", "::1"])", "200", "200"},
      // IPv6-only: "::" leaves IPv4 to the other listener instead of taking it.
      {R"(["::", "127.0.0.1"])", "200", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind.empty() ? "every address" : c.bind);
    ListeningRelay relay([&](int) { return c.bind.empty() ? std::string() : R"(, "bind": )" + c.bind; });
    // The probes below must not run before the relay listens. By default an opened connection
    // shows that it does, otherwise the logged line.
    if (c.bind.empty()) {
      ASSERT_TRUE(Connection::open(relay.port()).has_value());
    } else {
      ASSERT_TRUE(relay.process().waitForOutput("Listening on ")) << relay.process().output();
    }
    // Both address families are tried in each case, since a listener too many shows only where a
    // refusal is due.
    EXPECT_EQ(httpStatusAt("127.0.0.1", relay.port(), "/connectionTest"), c.atIpv4);
    EXPECT_EQ(httpStatusAt("[::1]", relay.port(), "/connectionTest"), c.atIpv6);
  }
}

TEST(Bind, TheListeningLineNamesEveryAddress) {
  ListeningRelay relay([](int) { return R"(, "bind": ["127.0.0.1", "::1"])"; });
  const std::string port = std::to_string(relay.port());
  // One line lists the addresses in configured order, each with the port, and IPv6 ones in
  // brackets.
  EXPECT_TRUE(relay.process().waitForOutput("Listening on 127.0.0.1:" + port + ", [::1]:" + port + ".\n"))
      << relay.process().output();
}

TEST(Bind, AnAddressThatCannotBeBoundStopsTheStart) {
  // Lives to the end of the test, so its port stays taken through each run below.
  const HeldLoopbackPort held;
  ASSERT_GT(held.port, 0);
  const int free = freePort();
  struct Case {
    std::string bind;
    int port;
    std::string error;
  };
  const Case cases[] = {
      // 192.0.2.1 is a documentation address: no interface has it.
      {R"(["127.0.0.1", "192.0.2.1"])", free,
       "listen tcp 192.0.2.1:" + std::to_string(free) + ": bind: cannot assign requested address"},
      {R"(["::1", "127.0.0.1"])", held.port,
       "listen tcp 127.0.0.1:" + std::to_string(held.port) + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    TempDir dir;
    const Finished run = runRelay({"-c", dir.write("relay.json", R"({"max_bandwidth": 800000000, )"
                                                                 R"("allowed_bandwidth": "80%", "port": )" +
                                                                     std::to_string(c.port) + R"(, "bind": )" + c.bind +
                                                                     "}")});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = messages(run.output);
    // An ASSERT, because the indexes below need all five lines. The first and the fourth are
    // counted but not compared.
    ASSERT_EQ(lines.size(), 5U) << run.output;
    EXPECT_EQ(lines[1], "Server started.");
    EXPECT_EQ(lines[2], "Server error: " + c.error);
    EXPECT_EQ(lines[4], "Server stopped.");
  }
}

TEST(MetricsBind, MetricsAreServedOnTheirOwnPortAndNowhereElse) {
  int metricsPort = 0;
  // The callback runs inside the constructor, so metricsPort is set before the checks read it. The
  // port is picked together with the text that names it, which keeps the variable in step with the
  // configuration.
  ListeningRelay relay([&](int) {
    metricsPort = freePort();
    return R"(, "metrics_bind": "127.0.0.1:)" + std::to_string(metricsPort) + "\"";
  });
  ASSERT_TRUE(relay.process().waitForOutput("Listening on [::]:" + std::to_string(relay.port()) +
                                            "; /relayMetrics on 127.0.0.1:" + std::to_string(metricsPort) + ".\n"))
      << relay.process().output();
  struct Probe {
    bool metricsPort;
    std::string path;
    std::string status;
  };
  // The split works both ways: the metrics port answers 404 for the relay's own routes, and the
  // relay's port answers 404 for the metrics.
  const Probe probes[] = {
      {true, "/relayMetrics", "200"}, {true, "/connectionTest", "404"}, {true, "/ready", "404"},
      {false, "/relayMetrics", "404"}, {false, "/connectionTest", "200"},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.path + (probe.metricsPort ? " on the metrics port" : " on the relay's port"));
    EXPECT_EQ(httpStatusAt("127.0.0.1", probe.metricsPort ? metricsPort : relay.port(), probe.path), probe.status);
  }
  // A 200 alone would not show what was served, so the body must hold a known metric.
  EXPECT_NE(httpRequest(metricsPort, "GET", "/relayMetrics").body.find("relay_build_info{version="),
            std::string::npos);
  // The relay's port answers as for any path it does not know.
  const HttpReply hidden = httpRequest(relay.port(), "GET", "/relayMetrics");
  // Reply is compared with reply, not with fixed text: status, body and content type must not tell
  // a client that the route exists on another port.
  const HttpReply unknown = httpRequest(relay.port(), "GET", "/noSuchPath");
  EXPECT_EQ(hidden.statusLine, unknown.statusLine);
  EXPECT_EQ(hidden.body, unknown.body);
  EXPECT_EQ(hidden.headers.at("content-type"), unknown.headers.at("content-type"));
}

}  // namespace
}  // namespace e2e
