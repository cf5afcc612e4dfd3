// What a reload leaves as it was: HTTP exchanges end with their replies and
// idle connections do not hold it up, the log goes on in the same file, and
// the metrics' counters go on from where they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Loopback.h"
#include "MetricsScrape.h"
#include "Pairing.h"
#include "RunningRelay.h"
#include "ShellCommand.h"
#include "TlsClient.h"

namespace e2e {
namespace {

void hangUpProcess(RelayProcess& relay) { ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0); }

/// True once the new program has taken over and serves: a stop signal sent
/// before its "Server started." would find it without its handlers yet.
bool servesAfterTakingOver(const std::string& log) {
  const auto tookOver = log.find("Took over: ");
  return tookOver != std::string::npos && log.find("Server started.", tookOver) != std::string::npos;
}

bool waitUntilServingAfterTakingOver(RelayProcess& relay) { return relay.waitUntil(servesAfterTakingOver, 20s); }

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

  hangUpProcess(relay.process());
  EXPECT_TRUE(plain->closedByPeerWithin(20s));
  EXPECT_TRUE(tls->endedWithNothingWithin(20s));
  ASSERT_TRUE(waitUntilServingAfterTakingOver(relay.process())) << relay.process().output();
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

  hangUpProcess(relay.process());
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
  ASSERT_TRUE(waitUntilServingAfterTakingOver(relay.process())) << relay.process().output();
  EXPECT_EQ(relay.process().output().find("HTTP exchanges still open"), std::string::npos);
}

/// The log file the relay writes in `dir`: the stamped one when `relay.log` was there before.
std::string logFileIn(const TempDir& dir) {
  for (const std::string& name : dir.fileNames()) {
    if (name.find('|') != std::string::npos) return name;
  }
  return "relay.log";
}

// Whether the relay's start found the file free or took a stamped name
// beside an earlier log, the reload writes on in the file it had.
TEST(ReloadContinuity, TheLogGoesOnInTheSameFile) {
  for (const bool earlierLog : {false, true}) {
    SCOPED_TRACE(earlierLog ? "beside an earlier log" : "fresh file");
    TempDir dir;
    if (earlierLog) dir.write("relay.log", "earlier run\n");
    StartedRelay started = startOnFreePort(
        [&](int port) {
          return std::vector<std::string>{
              "-c",
              dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "port": )" +
                                          std::to_string(port) + "}"),
              "--logfile", "relay.log"};
        },
        dir.path());
    RelayProcess& relay = *started.process;
    ASSERT_TRUE(corvane::test::eventually(
        [&] { return dir.read(logFileIn(dir)).find("Server started.\n") != std::string::npos; }, 20s));
    const std::vector<std::string> filesBefore = dir.fileNames();
    hangUpProcess(relay);
    ASSERT_TRUE(corvane::test::eventually([&] { return servesAfterTakingOver(dir.read(logFileIn(dir))); }, 20s))
        << dir.read(logFileIn(dir));
    EXPECT_EQ(dir.fileNames(), filesBefore);
    relay.interrupt();
    ASSERT_EQ(relay.waitForExit(), 0);

    EXPECT_EQ(relay.output(), "");
    EXPECT_EQ(dir.fileNames(), filesBefore);
    if (earlierLog) {
      EXPECT_EQ(dir.read("relay.log"), "earlier run\n");
    }
    const std::vector<std::string> lines = messages(dir.read(logFileIn(dir)));
    const std::string pid = std::to_string(relay.pid());
    const std::vector<std::string> expected{
        "Config:&{",
        "Server started.",
        "Signal received: hangup",
        "Reloading: handing over 0 groups, 0 waiting parties, 0 pairs to ",
        "Config:&{",
        "Took over: 0 groups, 0 waiting parties, 0 pairs from process " + pid + ".",
        "Server started.",
        "Signal received: interrupt",
        "Server synchronous exit...",
        "Server stopped.",
    };
    ASSERT_EQ(lines.size(), expected.size()) << dir.read(logFileIn(dir));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
    }
  }
}

bool isCounter(const std::string& sample) {
  return sample.ends_with("_total") || sample.find("_total{") != std::string::npos;
}

/// Relays `firstSends` bytes one way and `secondSends` the other, each whole.
void relayBothWays(Pair& pair, std::size_t firstSends, std::size_t secondSends) {
  ASSERT_TRUE(pair.first.send(randomBytes(firstSends, 1)));
  ASSERT_EQ(pair.second.receiveExactly(firstSends).size(), firstSends);
  ASSERT_TRUE(pair.second.send(randomBytes(secondSends, 2)));
  ASSERT_EQ(pair.first.receiveExactly(secondSends).size(), secondSends);
}

void endByFirst(RunningRelay& relay, Pair& pair, const std::string& random) {
  ::shutdown(pair.first.descriptor(), SHUT_WR);
  EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
  ASSERT_TRUE(relay.process().waitForOutput("Pair \"" + random + "\" ended: "));
}

TEST(ReloadContinuity, CountersGoOnFromWhereTheyWere) {
  RunningRelay relay(R"(, "join_timeout": "60s")");
  const int port = relay.port();
  const std::string endsClosed = R"(relay_pair_ends_total{reason="first_closed"})";
  const std::string unknownGroup = R"(relay_joins_refused_total{reason="unknown_group"})";
  const std::string relayedBytes = "relay_relayed_bytes_total";
  // A pair that relays and ends, one that relays on through the reload, a
  // duplicate token, a join of no group, and a group nobody joins.
  Pair ended = makePair(relay, "ended");
  relayBothWays(ended, 3000, 5000);
  endByFirst(relay, ended, "ended");
  Pair across = makePair(relay, "across");
  relayBothWays(across, 2000, 2000);
  const std::string kept = tokenRecord("kept");
  ASSERT_EQ(httpRequest(port, "POST", "/2024-01-01/tokens", kept).statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(httpRequest(port, "POST", "/2024-01-01/tokens", kept).statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(joinParty(port, "nosuchgroup").closedByPeerWithin(10s));
  ASSERT_FALSE(HasFailure());
  // A live pair's bytes reach the counters once a second.
  const MetricSamples before = waitForMetrics(port, {{endsClosed, 1}, {unknownGroup, 1}, {relayedBytes, 12000}});
  const MetricSamples expectedBefore{
      {"relay_pairs_total", 2},
      {endsClosed, 1},
      {relayedBytes, 12000},
      {R"(relay_groups_refused_total{class="paid",reason="duplicate"})", 1},
      {unknownGroup, 1},
  };
  for (const auto& [name, value] : expectedBefore) EXPECT_EQ(before.at(name), value) << name;

  hangUpProcess(relay.process());
  ASSERT_TRUE(waitUntilServingAfterTakingOver(relay.process())) << relay.process().output();
  EXPECT_NE(relay.process().output().find("Took over: 2 groups, 0 waiting parties, 1 pairs"), std::string::npos)
      << relay.process().output();
  // The gauges are the new program's own, from its registry and from its
  // pairs, which take their places on their loops after the takeover.
  const MetricSamples expectedGauges{{"relay_pairs_active", 1},
                                     {"relay_parties_waiting", 0},
                                     {"relay_paid_subscribers", 2},
                                     {"relay_free_subscribers", 0}};
  MetricSamples after = waitForMetrics(port, expectedGauges);
  for (const auto& [name, value] : expectedGauges) EXPECT_EQ(after.at(name), value) << name;
  std::size_t counters = 0;
  for (const auto& [name, value] : before) {
    if (isCounter(name)) {
      ++counters;
      EXPECT_EQ(after[name], value) << name;
    }
  }
  EXPECT_GT(counters, expectedBefore.size());  // every label of every counter, not only the ones moved here

  // They count on from there, and the pair that went across counts once.
  relayBothWays(across, 1000, 500);
  endByFirst(relay, across, "across");
  EXPECT_TRUE(joinParty(port, "nosuchgroup").closedByPeerWithin(10s));
  const MetricSamples expectedAfter{{"relay_pairs_total", 2}, {endsClosed, 2},           {relayedBytes, 13500},
                                    {unknownGroup, 2},        {"relay_pairs_active", 0}};
  const MetricSamples last = waitForMetrics(port, expectedAfter);
  for (const auto& [name, value] : expectedAfter) EXPECT_EQ(last.at(name), value) << name;
}

}  // namespace
}  // namespace e2e
