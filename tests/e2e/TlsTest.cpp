// TLS and plain HTTP on one port, and relaying through TLS.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Eventually.h"
#include "Loopback.h"
#include "MetricsScrape.h"
#include "Pairing.h"
#include "RelayProcess.h"
#include "ShellCommand.h"
#include "TlsClient.h"

namespace e2e {
namespace {

/// The relay in TLS mode with a certificate made by the openssl command.
class TlsRelay {
 public:
  explicit TlsRelay(const std::string& authTimeout = "5s", const std::string& moreConfig = "") {
    int status = 0;
    runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir_.path() +
                   "/key.pem -out " + dir_.path() + "/cert.pem 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    StartedRelay started = startOnFreePort([&](int port) {
      const std::string config = dir_.write(
          "relay.yaml", "max_bandwidth: 800000000\nallowed_bandwidth: 80%\nport: " + std::to_string(port) +
                            "\ntlsEnabled: true\ncert: " + dir_.path() + "/cert.pem\nkey: " + dir_.path() +
                            "/key.pem\nauth_timeout: " + authTimeout + "\n" + moreConfig);
      return std::vector<std::string>{"-c", config};
    });
    port_ = started.port;
    relay_ = std::move(started.process);
    EXPECT_TRUE(relay_->waitForOutput("Server started."));
    EXPECT_TRUE(Connection::open(port_).has_value());
  }
  ~TlsRelay() {
    relay_->interrupt();
    EXPECT_EQ(relay_->waitForExit(), 0);
  }
  [[nodiscard]] int port() const { return port_; }
  RelayProcess& process() { return *relay_; }
  [[nodiscard]] std::string certificate() const { return dir_.path() + "/cert.pem"; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<RelayProcess> relay_;
};

TEST(Tls, RealClientsOverTlsAndPlainShareThePort) {
  TlsRelay relay;
  const std::string base = "127.0.0.1:" + std::to_string(relay.port()) + "/connectionTest";
  EXPECT_EQ(runCommand("curl -s -S -k --max-time 10 https://" + base), "OK");
  EXPECT_EQ(runCommand("curl -s -S --max-time 10 http://" + base), "OK");
  const std::string viaSClient =
      runCommand("printf 'GET /connectionTest HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                 "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(relay.port()) +
                 " 2>/dev/null");
  EXPECT_EQ(viaSClient.substr(0, viaSClient.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(viaSClient.substr(viaSClient.size() - 4), "\r\nOK");
  // One detection line per connection that sent a byte; the start-up probe sent none.
  const std::string log = relay.process().output();
  EXPECT_EQ(occurrences(log, "ConnDetector detected HTTPS\n"), 2u) << log;
  EXPECT_EQ(occurrences(log, "ConnDetector detected HTTP\n"), 1u) << log;
}

TEST(Tls, HandshakeGarbageGetsNothingReadable) {
  TlsRelay relay;
  auto connection = Connection::open(relay.port());
  ASSERT_TRUE(connection);
  connection->send(std::string("\x16") + "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(64, 'z'));
  const std::string reply = connection->receiveAll(5s);
  EXPECT_EQ(reply.find("HTTP"), std::string::npos);
  EXPECT_LE(reply.size(), 16u);  // at most a TLS alert record
  EXPECT_TRUE(relay.process().waitForOutput("ConnDetector detected HTTPS"));
  const std::string failures = "relay_tls_handshake_failures_total";
  EXPECT_EQ(waitForMetrics(relay.port(), {{failures, 1}})[failures], 1);
}

TEST(Tls, SilentConnectionIsDroppedWithoutDetection) {
  TlsRelay relay("1s");
  auto silent = Connection::open(relay.port());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->closedByPeerWithin(4s));
  EXPECT_EQ(relay.process().output().find("ConnDetector"), std::string::npos);
}

TEST(Tls, TlsPartyAndPlainPartyRelayIntact) {
  TlsRelay relay;
  ASSERT_EQ(runCommand("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' -X POST --data '" +
                       tokenRecord("mixed") + "' https://127.0.0.1:" + std::to_string(relay.port()) +
                       "/2024-01-01/tokens"),
            "200");
  auto tlsParty = TlsClient::connect(relay.port());
  ASSERT_TRUE(tlsParty);
  tlsParty->sendWhileReceiving("GET /2024-01-01/tokens/mixed HTTP/1.1\r\nHost: x\r\n\r\n", 0, 5s);
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"mixed\""));
  auto plainParty = Connection::open(relay.port());
  ASSERT_TRUE(plainParty);
  plainParty->send("GET /2024-01-01/tokens/mixed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(tlsParty->receiveExactly(7), syncPacket);
  ASSERT_EQ(plainParty->receiveExactly(7), syncPacket);

  const std::string fromTls = randomBytes(8 * 1024 * 1024, 7);
  const std::string fromPlain = randomBytes(8 * 1024 * 1024, 8);
  std::string atPlain;
  std::string atTls;
  {
    std::jthread plainSender([&] { plainParty->send(fromPlain); });
    std::jthread plainReceiver([&] { atPlain = plainParty->receiveExactly(fromTls.size(), 60s); });
    atTls = tlsParty->sendWhileReceiving(fromTls, fromPlain.size(), 60s);
  }
  EXPECT_EQ(atPlain.size(), fromTls.size());
  EXPECT_TRUE(atPlain == fromTls);
  EXPECT_EQ(atTls.size(), fromPlain.size());
  EXPECT_TRUE(atTls == fromPlain);

  // The plain party ends its side: the TLS party still gets its last bytes,
  // then the relay's closing alert rather than a bare end of the connection.
  const std::string last = randomBytes(256 * 1024, 9);
  ASSERT_TRUE(plainParty->send(last));
  ::shutdown(plainParty->descriptor(), SHUT_WR);
  EXPECT_TRUE(tlsParty->receiveExactly(last.size()) == last);
  EXPECT_TRUE(tlsParty->closedWithAlertWithin(10s));
}

// Both parties on TLS (accepted one after the other, so on the relay's two
// loops before their takeover): large transfers intact both ways, their bytes
// in the sampling, and an end that loses nothing (every byte, then the closing
// alert) and leaves no descriptor behind.
TEST(Tls, TwoTlsPartiesRelayIntactAndLeaveNothingBehind) {
  TlsRelay relay("5s", "samples_count: 1\nsampling_interval: 200ms\n");
  ASSERT_EQ(runCommand("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' -X POST --data '" +
                       tokenRecord("both") + "' https://127.0.0.1:" + std::to_string(relay.port()) +
                       "/2024-01-01/tokens"),
            "200");
  const std::size_t descriptorsBefore = openDescriptors(relay.process().pid());
  const std::string join = "GET /2024-01-01/tokens/both HTTP/1.1\r\nHost: x\r\n\r\n";
  auto first = TlsClient::connect(relay.port());
  ASSERT_TRUE(first);
  first->sendWhileReceiving(join, 0, 5s);
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"both\""));
  auto second = TlsClient::connect(relay.port());
  ASSERT_TRUE(second);
  second->sendWhileReceiving(join, 0, 5s);
  ASSERT_EQ(first->receiveExactly(7), syncPacket);
  ASSERT_EQ(second->receiveExactly(7), syncPacket);

  const std::string fromFirst = randomBytes(8 * 1024 * 1024, 11);
  const std::string fromSecond = randomBytes(8 * 1024 * 1024, 12);
  std::string atFirst;
  std::string atSecond;
  {
    std::jthread secondSide([&] { atSecond = second->sendWhileReceiving(fromSecond, fromFirst.size(), 60s); });
    atFirst = first->sendWhileReceiving(fromFirst, fromSecond.size(), 60s);
  }
  EXPECT_TRUE(atSecond == fromFirst) << atSecond.size();
  EXPECT_TRUE(atFirst == fromSecond) << atFirst.size();
  EXPECT_TRUE(relay.process().waitUntil(
      [&](const std::string& log) { return sampledBytes(log) >= fromFirst.size() + fromSecond.size(); }))
      << sampledBytes(relay.process().output());

  // The first party sends its last bytes and ends with its alert: the second
  // gets them all, then the relay's alert.
  const std::string last = randomBytes(256 * 1024, 13);
  std::string atSecondLast;
  {
    std::jthread secondSide([&] { atSecondLast = second->receiveExactly(last.size(), 30s); });
    first->sendWhileReceiving(last, 0, 30s);
  }
  ASSERT_TRUE(first->endWithAlert());
  EXPECT_TRUE(atSecondLast == last);
  EXPECT_TRUE(second->closedWithAlertWithin(10s));
  EXPECT_TRUE(first->closedWithAlertWithin(10s));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"both\" removed."));
  EXPECT_TRUE(corvane::test::eventually(
      [&] { return openDescriptors(relay.process().pid()) <= descriptorsBefore; }, 10s))
      << openDescriptors(relay.process().pid()) << " open, " << descriptorsBefore << " before the pair";
}

/// Sends on `connection` until the relay has taken nothing for `stall`: it
/// has stopped reading this party. False when it kept reading up to `limit`.
bool sendUntilStalled(Connection& connection, std::chrono::milliseconds stall, std::size_t limit) {
  const std::string chunk(64 * 1024, 'b');
  for (std::size_t sent = 0; sent < limit;) {
    pollfd writable{connection.descriptor(), POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(stall.count())) == 0) return true;
    const ssize_t count = ::send(connection.descriptor(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count < 0 && errno != EAGAIN) return false;
    sent += count > 0 ? static_cast<std::size_t>(count) : 0;
  }
  return false;
}

// A TLS party stops reading, its plain partner sends until the relay stops
// taking its bytes, then the TLS party goes without a closing alert. The
// partner is stopped at once, though it was stuck in a write; a party that
// joins the same token meanwhile must not reach the partner: no second sync
// packet, none of its bytes. Either order of joining.
TEST(Tls, PartyOfAnEndedPairNeverReceivesANewJoinersBytes) {
  TlsRelay relay;
  for (const bool tlsPartyFirst : {true, false}) {
    const std::string token = tlsPartyFirst ? "tls-first" : "tls-second";
    const std::string join = "GET /2024-01-01/tokens/" + token + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(runCommand("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' -X POST --data '" +
                         tokenRecord(token) + "' https://127.0.0.1:" + std::to_string(relay.port()) +
                         "/2024-01-01/tokens"),
              "200");
    std::unique_ptr<TlsClient> tlsParty;
    std::optional<Connection> plainParty;
    const auto joinTls = [&] {
      tlsParty = TlsClient::connect(relay.port());
      ASSERT_TRUE(tlsParty);
      tlsParty->sendWhileReceiving(join, 0, 5s);
    };
    const auto joinPlain = [&] {
      auto opened = Connection::open(relay.port());
      ASSERT_TRUE(opened);
      plainParty.emplace(std::move(*opened));
      plainParty->send(join);
    };
    if (tlsPartyFirst) {
      joinTls();
      ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"" + token + "\""));
      joinPlain();
    } else {
      joinPlain();
      ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"" + token + "\""));
      joinTls();
    }
    ASSERT_EQ(tlsParty->receiveExactly(7), syncPacket);
    ASSERT_EQ(plainParty->receiveExactly(7), syncPacket);

    // Waits for one more line `line` than the log holds now; `event` makes it.
    const auto causes = [&](const std::function<void()>& event, const std::string& line) {
      const std::size_t before = occurrences(relay.process().output(), line);
      event();
      return relay.process().waitUntil([&](const std::string& log) { return occurrences(log, line) > before; });
    };
    const std::string slot = tlsPartyFirst ? "First" : "Second";  // the TLS party's, then the joiner's

    ASSERT_TRUE(sendUntilStalled(*plainParty, 1s, 512 * 1024 * 1024)) << "the relay never stopped reading";
    ASSERT_TRUE(causes([&] { tlsParty->endWithoutAlert(); }, slot + " client left.\n"));
    auto joiner = Connection::open(relay.port());
    ASSERT_TRUE(joiner);
    // The joiner either takes the seat beside the party on its way out, or
    // finds the group already gone: that party's end takes one turn of its loop.
    const std::size_t joinedBefore = occurrences(relay.process().output(), slot + " client joined to \"" + token + "\"\n");
    const std::size_t goneBefore = occurrences(relay.process().output(), "Group \"" + token + "\" doesn't exist");
    joiner->send(join);
    ASSERT_TRUE(relay.process().waitUntil([&](const std::string& log) {
      return occurrences(log, slot + " client joined to \"" + token + "\"\n") > joinedBefore ||
             occurrences(log, "Group \"" + token + "\" doesn't exist") > goneBefore;
    }));
    const std::string fromJoiner = "bytes of the party that joined last";
    joiner->send(fromJoiner);

    // The plain party's connection ends once its stuck write gives up; what
    // came before that end is all it ever gets.
    const std::string atPlainParty = plainParty->receiveAll(30s);
    EXPECT_EQ(atPlainParty.find(syncPacket), std::string::npos) << token;
    EXPECT_EQ(atPlainParty.find(fromJoiner), std::string::npos) << token;
    EXPECT_EQ(joiner->receiveAll(30s).find(syncPacket), std::string::npos) << token;
  }
}

TEST(Tls, MissingCertificateStopsTheRelayAndLeavesNoPortOpen) {
  TempDir dir;
  // Through the retrying start, so that a port taken by someone else cannot
  // change the lines: this relay never keeps listening.
  const StartedRelay started = startOnFreePort([&](int port) {
    const std::string config =
        dir.write("relay.json", R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "tlsEnabled": true, "port": )" +
                                    std::to_string(port) + R"(, "cert": ")" + dir.path() + R"(/none.pem", "key": ")" +
                                    dir.path() + R"(/none-key.pem"})");
    return std::vector<std::string>{"-c", config};
  });
  const int port = started.port;
  RelayProcess& relay = *started.process;
  EXPECT_EQ(relay.waitForExit(), 1);
  const auto lines = messages(relay.output());
  ASSERT_EQ(lines.size(), 6u) << relay.output();
  const std::string error = "open " + dir.path() + "/none.pem: no such file or directory";
  // The listener may log before or after the start line.
  EXPECT_TRUE((lines[1] == error && lines[2] == "Server started.") || (lines[1] == "Server started." && lines[2] == error));
  EXPECT_EQ(lines[3], "Server error: " + error);
  EXPECT_EQ(lines[4], "Server synchronous exit...");
  EXPECT_EQ(lines[5], "Server stopped.");
  EXPECT_FALSE(Connection::open(port, 200ms).has_value());
}

/// True while process `pid` runs (a zombie has ended).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] != 'Z';
}

/// Ends the process that keeps the TLS pair should the test stop early: it
/// holds the relay's output pipe, which the test's reader waits to see closed.
struct KillOnExit {
  int pid = 0;
  ~KillOnExit() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
};

void exchangeBoth(TlsClient& first, TlsClient& second, std::size_t size, unsigned seed) {
  const std::string fromFirst = randomBytes(size, seed);
  const std::string fromSecond = randomBytes(size, seed + 1);
  std::string atFirst;
  std::string atSecond;
  {
    std::jthread secondSide([&] { atSecond = second.sendWhileReceiving(fromSecond, fromFirst.size(), 60s); });
    atFirst = first.sendWhileReceiving(fromFirst, fromSecond.size(), 60s);
  }
  EXPECT_TRUE(atSecond == fromFirst) << atSecond.size();
  EXPECT_TRUE(atFirst == fromSecond) << atFirst.size();
}

/// Two TLS parties of a fresh group `random`, past their sync packets.
struct TlsPair {
  std::unique_ptr<TlsClient> first;
  std::unique_ptr<TlsClient> second;
};

TlsPair makeTlsPair(TlsRelay& relay, const std::string& random) {
  EXPECT_EQ(runCommand("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' -X POST --data '" +
                       tokenRecord(random) + "' https://127.0.0.1:" + std::to_string(relay.port()) +
                       "/2024-01-01/tokens"),
            "200");
  const std::string join = "GET /2024-01-01/tokens/" + random + " HTTP/1.1\r\nHost: x\r\n\r\n";
  TlsPair pair{TlsClient::connect(relay.port()), nullptr};
  if (!pair.first) {
    return pair;
  }
  pair.first->sendWhileReceiving(join, 0, 5s);
  EXPECT_TRUE(relay.process().waitForOutput("First client joined to \"" + random + "\""));
  pair.second = TlsClient::connect(relay.port());
  if (pair.second) {
    pair.second->sendWhileReceiving(join, 0, 5s);
    EXPECT_EQ(pair.first->receiveExactly(7), syncPacket);
    EXPECT_EQ(pair.second->receiveExactly(7), syncPacket);
  }
  return pair;
}

/// Reloads the relay and returns the process ID of the child that keeps its
/// TLS groups (`kept` of them); 0 when none showed.
int reloadKeeping(TlsRelay& relay, int kept) {
  EXPECT_EQ(::kill(relay.process().pid(), SIGHUP), 0);
  EXPECT_TRUE(relay.process().waitForOutput("Took over: 0 groups, 0 waiting parties, 0 pairs from process " +
                                            std::to_string(relay.process().pid()) + ".\n"))
      << relay.process().output();
  std::smatch keeping;
  const std::regex keepingLine("Process (\\d+) keeps " + std::to_string(kept) + " groups and 0 HTTP exchanges");
  if (!relay.process().waitUntil(
          [&](const std::string& output) { return std::regex_search(output, keeping, keepingLine); })) {
    return 0;
  }
  return std::stoi(keeping[1].str());
}

// TLS state cannot go to another program: a reload leaves such a pair with a
// child of the old program, which relays it until it ends and then exits,
// while the new program serves everything else on the same port.
TEST(Tls, AReloadLeavesATlsPairWithAChildThatRelaysUntilItEnds) {
#if defined(RELAY_UNDER_THREAD_SANITIZER)
  // The thread sanitizer's runtime cannot follow a process that starts
  // threads after a fork of a multi-threaded one (it keeps the parent's
  // threads as live and dies on a reused thread id): the child's part is
  // checked by the other builds.
  GTEST_SKIP() << "the reload's child starts threads after a multi-threaded fork";
#endif
  TlsRelay relay("5s", "join_timeout: 60s\ndrain_timeout: 60s\n");
  TlsPair pair = makeTlsPair(relay, "kept");
  ASSERT_TRUE(pair.first && pair.second);
  exchangeBoth(*pair.first, *pair.second, 1024 * 1024, 21);

  KillOnExit keeper{reloadKeeping(relay, 1)};
  ASSERT_GT(keeper.pid, 0) << relay.process().output();
  EXPECT_NE(keeper.pid, relay.process().pid());

  exchangeBoth(*pair.first, *pair.second, 1024 * 1024, 23);
  EXPECT_EQ(runCommand("curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                       std::to_string(relay.port()) + "/connectionTest"),
            "200");
  ASSERT_TRUE(pair.first->endWithAlert());
  EXPECT_TRUE(pair.second->closedWithAlertWithin(10s));
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"kept\" ended: reason=first_closed"));
  EXPECT_TRUE(relay.process().waitForOutput("Drain ended: 1 of 1 groups ended, 0 cut.\n"));
  EXPECT_TRUE(corvane::test::eventually([&] { return !running(keeper.pid); }, 15s));
}

// The child keeps its pairs no longer than the drain time-out; what it cuts
// is told as a stop tells it.
TEST(Tls, AReloadsChildCutsWhatItKeepsAtTheDrainTimeOut) {
#if defined(RELAY_UNDER_THREAD_SANITIZER)
  // The thread sanitizer's runtime cannot follow a process that starts
  // threads after a fork of a multi-threaded one (it keeps the parent's
  // threads as live and dies on a reused thread id): the child's part is
  // checked by the other builds.
  GTEST_SKIP() << "the reload's child starts threads after a multi-threaded fork";
#endif
  TlsRelay relay("5s", "join_timeout: 60s\ndrain_timeout: 1s\n");
  TlsPair pair = makeTlsPair(relay, "cut");
  ASSERT_TRUE(pair.first && pair.second);
  KillOnExit keeper{reloadKeeping(relay, 1)};
  ASSERT_GT(keeper.pid, 0) << relay.process().output();
  EXPECT_TRUE(relay.process().waitForOutput("Drain ended: 0 of 1 groups ended, 1 cut.\n", 15s));
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"cut\" ended: reason=relay_stopped")) << relay.process().output();
  EXPECT_TRUE(corvane::test::eventually([&] { return !running(keeper.pid); }, 15s));
  EXPECT_EQ(pair.second->receiveExactly(1, 10s), "");  // the connection ended
}

}  // namespace
}  // namespace e2e
