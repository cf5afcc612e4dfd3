// What a reload leaves as it was: HTTP exchanges end with their replies and
// idle connections do not hold it up, the log goes on in the same file, and
// the metrics' counters go on from where they were.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "Loopback.h"
#include "RunningRelay.h"
#include "ShellCommand.h"
#include "TlsClient.h"

namespace e2e {
namespace {

void hangUp(RelayProcess& relay) { ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0); }

const std::string keepAliveRequest = "GET /connectionTest HTTP/1.1\r\nHost: relay\r\n\r\n";
/// The connection test's reply ends with its body.
const std::string replyEnd = "\r\n\r\nOK";

/// A reply that says the connection stays open.
void expectKeptAlive(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(replyEnd)) << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
}

/// A key pair made by the openssl command, as the configuration's keys.
class KeyPair {
 public:
  KeyPair() {
    int status = 0;
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir_.path() +
                   "/key.pem -out " + dir_.path() + "/cert.pem 2>&1",
               &status);
    EXPECT_EQ(status, 0);
  }
  [[nodiscard]] std::string json() const {
    return R"(, "tlsEnabled": true, "cert": ")" + dir_.path() + R"(/cert.pem", "key": ")" + dir_.path() +
           R"(/key.pem")";
  }

 private:
  TempDir dir_;
};

// A long read time-out, which the reload would otherwise wait out for
// each connection kept alive. Both ways of speaking share the TLS port.
TEST(ReloadContinuity, IdleKeptAliveConnectionsCloseAtOnceAndHoldNoReloadUp) {
  const KeyPair keys;
  RunningRelay relay(keys.json(), "60s");
  std::optional<Connection> plain = Connection::open(relay.port());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->send(keepAliveRequest));
  expectKeptAlive(plain->receiveUntil(replyEnd));
  std::unique_ptr<TlsClient> tls = TlsClient::connect(relay.port());
  ASSERT_TRUE(tls);
  tls->sendWhileReceiving(keepAliveRequest, 0);
  expectKeptAlive(tls->receiveUntil(replyEnd));

  hangUp(relay.process());
  EXPECT_TRUE(plain->closedByPeerWithin(20s));
  EXPECT_TRUE(tls->endedWithNothingWithin(20s));
  ASSERT_TRUE(relay.process().waitForOutput("Took over: ", 20s)) << relay.process().output();
  EXPECT_EQ(relay.process().output().find("HTTP exchanges still open"), std::string::npos);

  // The new program keeps connections alive as usual.
  std::optional<Connection> after = Connection::open(relay.port());
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->send(keepAliveRequest));
  expectKeptAlive(after->receiveUntil(replyEnd));
  ASSERT_TRUE(after->send(keepAliveRequest));
  expectKeptAlive(after->receiveUntil(replyEnd));
}

TEST(ReloadContinuity, HalfSentRequestsGetTheirWholeReplyBeforeTheReload) {
  RunningRelay relay({}, "60s");
  const std::size_t half = keepAliveRequest.size() / 2;
  // Accepted in the order they connect: once a later one is answered, this one was accepted.
  std::optional<Connection> fresh = Connection::open(relay.port());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->send(keepAliveRequest.substr(0, half)));
  std::optional<Connection> second = Connection::open(relay.port());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send(keepAliveRequest));
  expectKeptAlive(second->receiveUntil(replyEnd));
  ASSERT_TRUE(second->send(keepAliveRequest.substr(0, half)));
  // Idle: it closes when the reload has wound the sessions down.
  std::optional<Connection> idle = Connection::open(relay.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(keepAliveRequest));
  expectKeptAlive(idle->receiveUntil(replyEnd));

  hangUp(relay.process());
  ASSERT_TRUE(idle->closedByPeerWithin(20s));
  EXPECT_EQ(relay.process().output().find("Took over: "), std::string::npos) << "the reload did not wait";
  for (Connection* halfSent : {&*fresh, &*second}) {
    ASSERT_TRUE(halfSent->send(keepAliveRequest.substr(half)));
    const std::string reply = halfSent->receiveUntil(replyEnd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(replyEnd)) << reply;
    EXPECT_TRUE(halfSent->closedByPeerWithin(10s));
  }
  ASSERT_TRUE(relay.process().waitForOutput("Took over: ", 20s)) << relay.process().output();
  EXPECT_EQ(relay.process().output().find("HTTP exchanges still open"), std::string::npos);
}

}  // namespace
}  // namespace e2e
