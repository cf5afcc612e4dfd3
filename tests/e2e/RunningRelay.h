#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Loopback.h"
#include "Pairing.h"
#include "RelayProcess.h"

namespace e2e {

/// The relay started on a free port with a JSON configuration, stopped by an
/// interrupt at the end of the test. `extraJson` adds keys (", \"key\": value").
class RunningRelay {
 public:
  explicit RunningRelay(const std::string& extraJson = {}, const std::string& authTimeout = "5s",
                        const std::string& program = RELAY_BINARY) {
    StartedRelay started = startOnFreePort([&](int port) {
      config_ =
          dir_.write("relay.json", R"({"max_bandwidth": 800000000, "allowed_bandwidth": "80%", "auth_timeout": ")" +
                                       authTimeout + R"(", "port": )" + std::to_string(port) + extraJson + "}");
      return std::vector<std::string>{"-c", config_};
    }, {}, program);
    port_ = started.port;
    relay_ = std::move(started.process);
    EXPECT_TRUE(relay_->waitForOutput("Server started."));
    // The probe ends without a byte and waits for the relay's close: by then
    // the relay is done with it, and it counts against no per-address limit.
    std::optional<Connection> probe = Connection::open(port_);
    EXPECT_TRUE(probe.has_value());
    if (probe) {
      probe->endSending();
      EXPECT_TRUE(probe->closedByPeerWithin(10s));
    }
  }
  ~RunningRelay() {
    relay_->interrupt();
    EXPECT_EQ(relay_->waitForExit(), 0) << relay_->output();
  }
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;

  [[nodiscard]] int port() const { return port_; }
  RelayProcess& process() { return *relay_; }
  /// The configuration file it was started with, for a test to change.
  [[nodiscard]] const std::string& configPath() const { return config_; }

 private:
  TempDir dir_;
  std::string config_;
  int port_ = 0;
  std::unique_ptr<RelayProcess> relay_;
};

/// Posts the token record of `random` to the relay (a free group unless the types say otherwise).
inline HttpReply postToken(const RunningRelay& relay, const std::string& random, int callerType = 2,
                           int hostType = 2) {
  return httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(random, callerType, hostType));
}

}  // namespace e2e
