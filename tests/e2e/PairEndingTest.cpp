// How pairs end: the partner of a party that leaves gets every byte that was
// read before, a lone party that leaves is let go at once, and a peer that
// vanished or stopped reading cannot hold its pair for ever.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

/// Makes the party's host vanish: every packet that reaches its socket is
/// dropped before the system handles it, so nothing the relay sends is ever
/// acknowledged.
void dropEverythingArriving(const Connection& connection) {
  sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog program{1, &dropAll};
  ASSERT_EQ(::setsockopt(connection.descriptor(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
}

/// Sends on `connection` from a thread of its own until told to stop, the
/// connection fails, or `limit` passes.
class SteadySender {
 public:
  SteadySender(const Connection& connection, std::chrono::seconds limit)
      : thread_([this, fd = connection.descriptor(), limit] { run(fd, limit); }) {}
  ~SteadySender() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  void run(int fd, std::chrono::seconds limit) {
    const std::string chunk(64 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, 100) <= 0) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        failed_ = true;
        return;
      }
    }
  }

  std::atomic<bool> stopping_ = false;
  std::atomic<bool> failed_ = false;
  std::thread thread_;
};

TEST(PairEnding, ThePartnerGetsEveryByteWhenOnePartyEnds) {
  RunningRelay relay;
  Pair pair = makePair(relay, "lastbytes");
  Connection& host = pair.first;
  Connection& caller = pair.second;
  const std::string fromHost = randomBytes(4 * 1024 * 1024, 11);
  // The caller keeps sending (the host never reads it) and reads late: when
  // the host's end reaches the relay, the caller's connection holds input
  // the relay never read, and bytes for the caller are still on their way.
  SteadySender callerSends(caller, 60s);
  std::jthread hostSends([&] {
    host.send(fromHost);
    ::shutdown(host.descriptor(), SHUT_WR);
  });
  relay.process().waitForOutput("First client left.", 5s);  // may wait for the caller's reads
  const std::string atCaller = caller.receiveAll(30s);
  callerSends.stop();
  EXPECT_EQ(atCaller.size(), fromHost.size());
  EXPECT_TRUE(atCaller == fromHost);
  EXPECT_TRUE(relay.process().waitForOutput("Second client left."));
}

TEST(PairEnding, ALonePartyThatLeavesIsLetGoAtOnce) {
  RunningRelay relay(R"(, "join_timeout": "60s")");
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord("lone")).statusLine,
            "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "lone");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"lone\""));
  ::shutdown(first.descriptor(), SHUT_WR);
  // Long before the partner's time-out the relay ends its side as well.
  EXPECT_TRUE(first.closedByPeerWithin(10s));
  EXPECT_TRUE(relay.process().waitForOutput("First client left."));
}

TEST(PairEnding, APeerThatVanishedWithBytesInFlightEndsItsPairWithinAMinute) {
  RunningRelay relay;
  Pair pair = makePair(relay, "vanished");
  dropEverythingArriving(pair.first);
  // A few bytes the vanished host never acknowledges; too few to fill any buffer.
  ASSERT_TRUE(pair.second.send(std::string(1000, 'v')));
  EXPECT_TRUE(relay.process().waitForOutput(
      "ERROR: " + relayName(pair.first) + ": TCP read failed: Connection timed out", 90s));
  EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
  EXPECT_TRUE(relay.process().waitForOutput("Sampling for \"vanished\" stopped."));
  // The relay handed its 1000 bytes to the system; it never learnt that they did not arrive.
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"vanished\" ended: reason=first_vanished ", 10s));
  const std::regex summary(R"(Pair "vanished" ended: reason=first_vanished duration=\S+ first=\S+ first_sent=0 )"
                           R"(second=\S+ second_sent=1000\n)");
  EXPECT_TRUE(std::regex_search(relay.process().output(), summary));
}

TEST(PairEnding, APartyThatNeverReadsEndsItsPairWithALineNamingIt) {
  RunningRelay relay;
  Pair pair = makePair(relay, "stuck");
  SteadySender sender(pair.second, 120s);  // pair.first never reads
  EXPECT_TRUE(relay.process().waitForOutput(
      "ERROR: " + relayName(pair.first) + ": No write progress for 45s, closing connection.", 90s));
  EXPECT_TRUE(relay.process().waitForOutput("Sampling for \"stuck\" stopped."));
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"stuck\" ended: reason=first_stalled ", 10s));
  sender.stop();
  EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
}

}  // namespace
}  // namespace e2e
