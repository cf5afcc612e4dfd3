// The relay behind a proxy that sends the PROXY protocol header: the header's
// client names the connection in every line, what follows it is served as
// HTTP, TLS or relayed bytes, and only the listed proxies are served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "Eventually.h"
#include "Loopback.h"
#include "Pairing.h"
#include "RelayProcess.h"
#include "RunningRelay.h"
#include "ShellCommand.h"
#include "TlsClient.h"

namespace e2e {
namespace {

using namespace std::string_literals;

const std::string listLoopback = R"(, "proxy_protocol": true, "proxy_protocol_from": ["127.0.0.1"])";

/// A v1 header for a client at `source`:`port`, IPv4 or IPv6 alike.
std::string v1Header(const std::string& source, int port) {
  const bool ipv6 = source.find(':') != std::string::npos;
  return "PROXY "s + (ipv6 ? "TCP6 " : "TCP4 ") + source + (ipv6 ? " ::1 " : " 127.0.0.1 ") + std::to_string(port) +
         " 443\r\n";
}

std::string bigEndian16(int value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

/// A v2 PROXY header for a client at `source`:`port`, with a TLV after the
/// addresses as proxies add them.
std::string v2Header(const std::string& source, int port) {
  const std::string signature = "\r\n\r\n\0\r\nQUIT\n"s;
  const std::string tlv = "\x04\x00\x02\0\0"s;  // a NOOP
  unsigned char address[16] = {};
  if (::inet_pton(AF_INET, source.c_str(), address) == 1) {
    const std::string block = std::string(reinterpret_cast<char*>(address), 4) + "\x7f\0\0\x01"s +
                              bigEndian16(port) + bigEndian16(443) + tlv;
    return signature + "\x21\x11"s + bigEndian16(static_cast<int>(block.size())) + block;
  }
  ::inet_pton(AF_INET6, source.c_str(), address);
  const std::string block = std::string(reinterpret_cast<char*>(address), 16) + std::string(15, '\0') + "\x01"s +
                            bigEndian16(port) + bigEndian16(443) + tlv;
  return signature + "\x21\x21"s + bigEndian16(static_cast<int>(block.size())) + block;
}

/// The header of a proxy's own connection, such as a health check.
const std::string v2Local = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;

std::string joinRequest(const std::string& token) {
  return "GET /2024-01-01/tokens/" + token + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}

std::string postRequest(const std::string& token) {
  const std::string body = tokenRecord(token);
  return "POST /2024-01-01/tokens HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// The test's end of `connection` as the relay names a peer: "host:port".
std::string localName(const Connection& connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "["s + text + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return text + ":"s + std::to_string(ntohs(v4.sin_port));
}

/// Sends `bytes` on a new connection from 127.0.0.1 to the relay.
Connection sendFromLoopback(int port, const std::string& bytes) {
  auto connection = Connection::open(port);
  if (!connection) throw std::runtime_error("cannot connect to the relay");
  EXPECT_TRUE(connection->send(bytes));
  return std::move(*connection);
}

/// Both parties past their sync packets relay a few bytes each way, intact:
/// nothing of a header leaks into the stream, nothing after it is lost.
void expectRelayedBothWays(Connection& first, Connection& second) {
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);
  const std::string there = randomBytes(64 * 1024, 1);
  const std::string back = randomBytes(64 * 1024, 2);
  ASSERT_TRUE(first.send(there));
  EXPECT_TRUE(second.receiveExactly(there.size()) == there);
  ASSERT_TRUE(second.send(back));
  EXPECT_TRUE(first.receiveExactly(back.size()) == back);
}

TEST(ProxyProtocol, JoinsAndThePairSummaryNameTheClientsOfTheHeaders) {
  RunningRelay relay(listLoopback);
  EXPECT_EQ(sendFromLoopback(relay.port(), v1Header("198.51.100.7", 40000) + postRequest("behind"))
                .receiveAll()
                .substr(0, 15),
            "HTTP/1.1 200 OK");

  // The header and the request in one segment, as a proxy passes them on.
  Connection first = sendFromLoopback(relay.port(), v2Header("192.0.2.10", 50001) + joinRequest("behind"));
  ASSERT_TRUE(relay.process().waitForOutput("192.0.2.10:50001: Connection established."));
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"behind\""));
  Connection second = sendFromLoopback(relay.port(), v1Header("2001:db8::20", 50002) + joinRequest("behind"));
  ASSERT_TRUE(relay.process().waitForOutput("[2001:db8::20]:50002: Connection established."));
  expectRelayedBothWays(first, second);
  { Connection leaving = std::move(first); }
  EXPECT_TRUE(relay.process().waitForOutput(
      "Pair \"behind\" ended: reason=first_closed duration="));
  const std::string log = relay.process().output();
  EXPECT_NE(log.find("first=192.0.2.10:50001 first_sent=65536 second=[2001:db8::20]:50002 second_sent=65536"),
            std::string::npos)
      << log;
}

// Behind a proxy every connection comes from the proxy's address: the limits
// per address count the clients its headers name, not the proxy.
TEST(ProxyProtocol, TheLimitsCountTheClientsOfTheHeaders) {
  RunningRelay relay(listLoopback + R"(, "max_pending_per_address": 1)");
  const std::string test = "GET /connectionTest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // An exchange of 198.51.100.7 still open: its request is not finished.
  Connection open = sendFromLoopback(relay.port(), v1Header("198.51.100.7", 40000) + "GET /connectionTest HTTP/1.1\r\n");
  // Counted once its header is read: asked again until then.
  ASSERT_TRUE(corvane::test::eventually(
      [&] {
        return sendFromLoopback(relay.port(), v1Header("198.51.100.7", 40001) + test).receiveAll().starts_with(
            "HTTP/1.1 429");
      },
      10s))
      << relay.process().output();
  EXPECT_TRUE(relay.process().waitForOutput("Pending connection limit reached for 198.51.100.7."));
  // Another client through the same proxy is not held back.
  EXPECT_TRUE(sendFromLoopback(relay.port(), v1Header("198.51.100.8", 40002) + test)
                  .receiveAll()
                  .starts_with("HTTP/1.1 200 OK"));
}

// A reload hands the waiting party over by its client's address, and the new
// program reads headers as the old one did.
TEST(ProxyProtocol, AReloadHandsTheWaitingPartyOverByItsClient) {
  RunningRelay relay(listLoopback + R"(, "join_timeout": "60s")");
  EXPECT_EQ(sendFromLoopback(relay.port(), v1Header("198.51.100.7", 40000) + postRequest("handed"))
                .receiveAll()
                .substr(0, 15),
            "HTTP/1.1 200 OK");
  Connection first = sendFromLoopback(relay.port(), v2Header("192.0.2.40", 4000) + joinRequest("handed"));
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"handed\""));
  ASSERT_EQ(::kill(relay.process().pid(), SIGHUP), 0);
  ASSERT_TRUE(relay.process().waitForOutput("Took over: 1 groups, 1 waiting parties, 0 pairs from process "))
      << relay.process().output();
  Connection second = sendFromLoopback(relay.port(), v2Header("2001:db8::41", 4001) + joinRequest("handed"));
  expectRelayedBothWays(first, second);
  { Connection leaving = std::move(second); }
  EXPECT_TRUE(relay.process().waitForOutput(
      "Pair \"handed\" ended: reason=second_closed"));
  const std::string log = relay.process().output();
  EXPECT_NE(log.find("first=192.0.2.40:4000 first_sent=65536 second=[2001:db8::41]:4001 second_sent=65536"),
            std::string::npos)
      << log;
}

// A proxy's own connections (LOCAL, UNKNOWN) keep their peer's address, and
// are served like any other.
TEST(ProxyProtocol, HealthChecksOfTheProxyKeepTheirOwnAddress) {
  RunningRelay relay(listLoopback);
  for (const std::string& header : {v2Local, "PROXY UNKNOWN\r\n"s}) {
    const std::string reply =
        sendFromLoopback(relay.port(), header + "GET /connectionTest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            .receiveAll();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.substr(reply.size() - 2), "OK");
  }
  Connection party = sendFromLoopback(relay.port(), v2Local + joinRequest("nobody"));
  EXPECT_TRUE(relay.process().waitForOutput(localName(party) + ": Connection established."));
  EXPECT_TRUE(relay.process().waitForOutput(localName(party) + ": Group \"nobody\" doesn't exist"));
}

TEST(ProxyProtocol, ConnectionWithoutAValidHeaderIsClosedWithItsLine) {
  RunningRelay relay(listLoopback, "1s");
  struct Case {
    std::string sent;
    bool endsStream;
    std::string problem;
  };
  const Case cases[] = {
      {"GET /connectionTest HTTP/1.1\r\nHost: x\r\n\r\n", false, "not a PROXY header"},
      {v2Header("192.0.2.1", 1).substr(0, 20), true, "PROXY header truncated"},
      {"PROXY UNKNOWN " + std::string(120, 'x'), false, "PROXY header oversized (v1: no line end within 107 bytes)"},
      {"PROXY TCP4 192.0.2.1\r\n", false, "PROXY header malformed (v1: 1 fields after TCP4, not 4)"},
      {"", false, "no PROXY header within 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    Connection connection = sendFromLoopback(relay.port(), c.sent);
    if (c.endsStream) {
      ::shutdown(connection.descriptor(), SHUT_WR);
    }
    EXPECT_TRUE(connection.closedByPeerWithin(5s));
    EXPECT_TRUE(relay.process().waitForOutput(localName(connection) + ": Connection closed: " + c.problem + "."));
  }
  EXPECT_EQ(relay.process().output().find("Connection established"), std::string::npos);
}

// Listed: 127.0.0.2 and ::1. Anyone else is refused at once, with a line per
// address and second at most, which then tells how many it held back.
TEST(ProxyProtocol, OnlyListedSourcesAreServed) {
  RunningRelay relay(R"(, "proxy_protocol": true, "proxy_protocol_from": ["127.0.0.2", "::1"])");
  auto viaSecond = Connection::openTo("127.0.0.1", relay.port(), "127.0.0.2");
  ASSERT_TRUE(viaSecond);
  viaSecond->send(v1Header("192.0.2.2", 2) + "GET /connectionTest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(viaSecond->receiveAll().substr(0, 15), "HTTP/1.1 200 OK");

  auto viaIpv6 = Connection::openTo("::1", relay.port());
  ASSERT_TRUE(viaIpv6);
  viaIpv6->send(v2Header("2001:db8::5", 7) + joinRequest("nobody"));
  EXPECT_TRUE(relay.process().waitForOutput("[2001:db8::5]:7: Connection established."));

  const auto burstStart = std::chrono::steady_clock::now();
  std::string firstRefused;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto refused = Connection::openTo("127.0.0.1", relay.port(), "127.0.0.3");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->closedByPeerWithin(5s));
    if (attempt == 0) firstRefused = localName(*refused);
  }
  const bool burstWithinASecond = std::chrono::steady_clock::now() - burstStart < 1s;
  EXPECT_TRUE(relay.process().waitForOutput(firstRefused + ": Connection refused: not in proxy_protocol_from."));
  // The next line for the address comes a second after the first and counts what was held back.
  const std::string heldBack = " more from this address not logged).";
  EXPECT_TRUE(corvane::test::eventually(
      [&] {
        Connection::openTo("127.0.0.1", relay.port(), "127.0.0.3");
        return relay.process().waitForOutput(heldBack, 100ms);
      },
      5s));
  std::smatch counted;
  const std::string log = relay.process().output();
  ASSERT_TRUE(std::regex_search(log, counted, std::regex(R"(127\.0\.0\.3:\d+: Connection refused: not in proxy_protocol_from \((\d+) more)")));
  if (burstWithinASecond) {
    EXPECT_GE(std::stoi(counted[1].str()), 4) << log;
  }
}

/// A certificate and key made by the openssl command, and the JSON keys that use them.
std::string tlsConfigBehindProxy(const TempDir& dir) {
  int status = 0;
  runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir.path() +
                 "/key.pem -out " + dir.path() + "/cert.pem 2>&1",
             &status);
  EXPECT_EQ(status, 0);
  return R"(, "tlsEnabled": true, "cert": ")" + dir.path() + R"(/cert.pem", "key": ")" + dir.path() + R"(/key.pem")";
}

// TLS after the header: the v2 header and the client hello come in one
// segment, and detection sees the hello alone.
TEST(ProxyProtocol, TlsAndPlainHttpAfterTheHeader) {
  TempDir dir;
  RunningRelay relay(listLoopback + tlsConfigBehindProxy(dir));
  const std::string port = std::to_string(relay.port());
  // curl sends a v1 header with its own address before TLS or the request.
  EXPECT_EQ(runCommand("curl -s -S -k --haproxy-protocol --max-time 10 https://127.0.0.1:" + port + "/connectionTest"),
            "OK");
  EXPECT_EQ(runCommand("curl -s -S --haproxy-protocol --max-time 10 http://127.0.0.1:" + port + "/connectionTest"),
            "OK");

  EXPECT_EQ(sendFromLoopback(relay.port(), v1Header("198.51.100.7", 40000) + postRequest("sealed"))
                .receiveAll()
                .substr(0, 15),
            "HTTP/1.1 200 OK");
  auto tlsParty = TlsClient::connect(relay.port(), 10s, v2Header("192.0.2.30", 1000));
  ASSERT_TRUE(tlsParty);
  tlsParty->sendWhileReceiving(joinRequest("sealed"), 0, 5s);
  ASSERT_TRUE(relay.process().waitForOutput("192.0.2.30:1000: Connection established."));
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"sealed\""));
  Connection plainParty = sendFromLoopback(relay.port(), v1Header("2001:db8::31", 2000) + joinRequest("sealed"));
  ASSERT_EQ(tlsParty->receiveExactly(7), syncPacket);
  ASSERT_EQ(plainParty.receiveExactly(7), syncPacket);
  const std::string there = randomBytes(64 * 1024, 3);
  tlsParty->sendWhileReceiving(there, 0);
  EXPECT_TRUE(plainParty.receiveExactly(there.size()) == there);
  { Connection leaving = std::move(plainParty); }
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"sealed\" ended: reason=second_closed"));
  const std::string log = relay.process().output();
  EXPECT_NE(log.find("first=192.0.2.30:1000 first_sent=65536 second=[2001:db8::31]:2000 second_sent=0"),
            std::string::npos)
      << log;
}

/// The configuration of the guide's section on load balancers, for two
/// relays, with the test's ports: each relay has an address of its own on
/// the balancer.
std::string haproxyConfig(int frontA, int relayA, int frontB, int relayB) {
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  std::string config = R"(global
    log stderr format raw daemon

defaults
    mode tcp
    log global
    option tcplog
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    option httpchk GET /ready
    http-check expect status 200
    option log-health-checks

frontend relay-a
    bind 127.0.0.1:FRONT_A
    default_backend relay-a

frontend relay-b
    bind 127.0.0.1:FRONT_B
    default_backend relay-b

backend relay-a
    server relay-a 127.0.0.1:RELAY_A send-proxy-v2 check inter 2s

backend relay-b
    server relay-b 127.0.0.1:RELAY_B send-proxy-v2 check inter 2s
)";
  config = replace(config, "FRONT_A", std::to_string(frontA));
  config = replace(config, "FRONT_B", std::to_string(frontB));
  config = replace(config, "RELAY_A", std::to_string(relayA));
  return replace(config, "RELAY_B", std::to_string(relayB));
}

// A real HAProxy in front of two relays, sending v2 headers and checking
// each relay's /ready with its own (LOCAL) connections. The parties connect
// from 127.0.0.3 and 127.0.0.4, the proxy from 127.0.0.1: the relay names
// the parties.
TEST(ProxyProtocol, BehindHaproxyTheRelayNamesTheRealClients) {
  const std::string haproxy = "/usr/sbin/haproxy";
  ASSERT_TRUE(std::filesystem::exists(haproxy)) << "haproxy not found: run scripts/install-deps.sh test";
  RunningRelay relayA(listLoopback);
  RunningRelay relayB(listLoopback);
  TempDir dir;
  const int frontA = freePort();
  int frontB = freePort();
  while (frontB == frontA) frontB = freePort();
  const std::string config =
      dir.write("haproxy.cfg", haproxyConfig(frontA, relayA.port(), frontB, relayB.port()));
  RelayProcess balancer({"-f", config, "-db"}, dir.path(), haproxy);
  ASSERT_TRUE(balancer.waitUntilListening(frontA)) << balancer.output();
  ASSERT_TRUE(balancer.waitUntilListening(frontB)) << balancer.output();
  EXPECT_TRUE(balancer.waitForOutput("Health check for server relay-a/relay-a succeeded")) << balancer.output();
  EXPECT_TRUE(balancer.waitForOutput("Health check for server relay-b/relay-b succeeded")) << balancer.output();

  EXPECT_EQ(httpRequest(frontA, "POST", "/2024-01-01/tokens", tokenRecord("balanced")).statusLine, "HTTP/1.1 200 OK");
  auto first = Connection::openTo("127.0.0.1", frontA, "127.0.0.3");
  ASSERT_TRUE(first);
  first->send(joinRequest("balanced"));
  ASSERT_TRUE(relayA.process().waitForOutput(localName(*first) + ": Connection established."))
      << relayA.process().output();
  ASSERT_TRUE(relayA.process().waitForOutput("First client joined to \"balanced\""));
  auto second = Connection::openTo("127.0.0.1", frontA, "127.0.0.4");
  ASSERT_TRUE(second);
  second->send(joinRequest("balanced"));
  expectRelayedBothWays(*first, *second);
  const std::string names = "first=" + localName(*first) + " first_sent=65536 second=" + localName(*second);
  { Connection leaving = std::move(*first); }
  EXPECT_TRUE(relayA.process().waitForOutput(names)) << relayA.process().output();

  EXPECT_EQ(httpRequest(frontB, "GET", "/connectionTest").body, "OK");
  balancer.terminate();
  balancer.waitForExit();
  const std::string logs = relayA.process().output() + relayB.process().output();
  EXPECT_EQ(logs.find("Connection closed: "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Connection refused: "), std::string::npos) << logs;
}

}  // namespace
}  // namespace e2e
