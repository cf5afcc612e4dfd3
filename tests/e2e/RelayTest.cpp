// The main job end to end: a backend posts a token, two parties connect with
// it, both get the sync packet, and their bytes flow both ways untouched.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

// The requests share one relay, so later cases depend on earlier ones: "abc" has to be registered
// by the first post for the second to be a duplicate.
TEST(Relay, TokenEndpointReplies) {
  RunningRelay relay;
  const int port = relay.port();
  const HttpReply created = httpRequest(port, "POST", "/2024-01-01/tokens", tokenRecord("abc"));
  EXPECT_EQ(created.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(created.body, "null");
  EXPECT_EQ(created.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(relay.process().waitForOutput("Group \"abc\" created."));

  // Only the first path segment differs from the first post and the token still counts as taken,
  // so groups are not kept apart by version.
  const HttpReply duplicate = httpRequest(port, "POST", "/any-version/tokens", tokenRecord("abc"));
  EXPECT_EQ(duplicate.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(duplicate.body, "{\n  \"code\": \"invalid_value\",\n  \"message\": \"Group already exist.\"\n}");
  EXPECT_TRUE(relay.process().waitForOutput("ERROR while adding group: Group already exist."));

  const std::string invalid = "{\n  \"message\": \"Invalid or non-conforming JSON.\"\n}";
  // The bodies are empty, cut off, valid JSON of the wrong type, a token of the wrong type, a
  // token without subscriptions and subscriptions without a token. All of them must get the same
  // reply, and the streamed body tells which one did not.
  for (const std::string body : {"", "{", "null", "[1]", R"({"token": {"random": 5}})", R"({"token": {"random": "x"}})",
                                 R"({"caller_subscription": {"type": 1}, "host_subscription": {"type": 1}})"}) {
    const HttpReply malformed = httpRequest(port, "POST", "/2024-01-01/tokens", body);
    EXPECT_EQ(malformed.statusLine, "HTTP/1.1 400 Bad Request") << body;
    EXPECT_EQ(malformed.body, invalid) << body;
  }
  EXPECT_TRUE(relay.process().waitForOutput("ERROR: CreateToken: Can't unmarshal: "));

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    const HttpReply wrongMethod = httpRequest(port, method, "/2024-01-01/tokens");
    EXPECT_EQ(wrongMethod.statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(wrongMethod.body, "null");
  }

  // The parser stops at the end of the first JSON value, so the broken text behind it does not
  // matter. The token is a new one because "abc" would be refused as a duplicate.
  const HttpReply trailing = httpRequest(port, "POST", "/2024-01-01/tokens", tokenRecord("xyz") + " trailing {[");
  EXPECT_EQ(trailing.statusLine, "HTTP/1.1 200 OK");

  // Two MiB of blanks hold no JSON and would otherwise earn the 400 that the empty body got. The
  // 413 shows that the size is judged first.
  const HttpReply huge = httpRequest(port, "POST", "/2024-01-01/tokens", std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(huge.statusLine, "HTTP/1.1 413 Request Entity Too Large");
}

TEST(Relay, LimitsRefuseGroupsWith503) {
  // Soft limit 30% of 1.25 MB/s = 375000 bytes/s: exactly one group fits.
  RunningRelay relay(R"(, "max_bandwidth": 10000000, "allowed_bandwidth": "100%", "paid_users_allowed": false)");
  // The 10000000 of max_bandwidth, divided by eight, is 1250000 bytes/s; 100% of it is allowed,
  // and 30% of that gives the 375000 in the log line below. This group uses up that share, so the
  // order of the posts matters.
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("free1", 1, 1)).statusLine, "HTTP/1.1 200 OK");
  const HttpReply overLimit = httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("free2", 1, 0));
  EXPECT_EQ(overLimit.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(overLimit.body, "null");
  EXPECT_TRUE(relay.process().waitForOutput(
      "ERROR: Free group \"free2\" cannot be created, soft bandwidth limit (375000) reached."));
  const HttpReply paid = httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("paid1", 1, 2));
  EXPECT_EQ(paid.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(paid.body, "null");
}

TEST(Relay, PairGetsSyncFirstThenRelaysBothWaysIntact) {
  RunningRelay relay;
  const int port = relay.port();
  ASSERT_EQ(httpRequest(port, "POST", "/2024-01-01/tokens", tokenRecord("pair")).statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(port, "pair");
  EXPECT_TRUE(first.quietFor(300ms));  // nothing before the partner is there
  Connection second = joinParty(port, "pair");
  // The sync packet has to be read off both connections before any payload, or its seven bytes
  // would shift every comparison that follows.
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);

  // The two streams are made with different seeds, so bytes sent back to their own sender could
  // not pass for the partner's.
  const std::string fromFirst = randomBytes(8 * 1024 * 1024, 1);
  const std::string fromSecond = randomBytes(8 * 1024 * 1024, 2);
  std::string atSecond;
  std::string atFirst;
  {
    // Sending and receiving overlap in both directions because 8 MiB can be more than the socket
    // buffers hold, and a send with nobody reading could then block. The threads join at the end
    // of the block, so atSecond is complete before it is compared.
    std::jthread sendFirst([&] { first.send(fromFirst); });
    std::jthread sendSecond([&] { second.send(fromSecond); });
    std::jthread receiveSecond([&] { atSecond = second.receiveExactly(fromFirst.size(), 60s); });
    atFirst = first.receiveExactly(fromSecond.size(), 60s);
  }
  EXPECT_EQ(atSecond.size(), fromFirst.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 8 MiB of random bytes; the size
  // check above already tells a short transfer from a damaged one.
  EXPECT_TRUE(atSecond == fromFirst);
  EXPECT_EQ(atFirst.size(), fromSecond.size());
  EXPECT_TRUE(atFirst == fromSecond);

  // Many small writes arrive in order.
  std::string expected;
  // The messages run from "0;" to "1999;", 8890 bytes in all. TCP keeps no message borders, so the
  // test reads that total at once, and the numbers reveal any swap or loss.
  for (int i = 0; i < 2000; ++i) {
    const std::string message = std::to_string(i) + ";";
    expected += message;
    ASSERT_TRUE(second.send(message));
  }
  EXPECT_EQ(first.receiveExactly(expected.size()), expected);
  EXPECT_TRUE(relay.process().waitForOutput("Sampling for \"pair\" started."));
}

TEST(Relay, LeavingPartyTakesPartnerDownAndGroupDisappears) {
  RunningRelay relay;
  {
    Pair pair = makePair(relay, "leave");
    pair.second.send("bye");
    EXPECT_EQ(pair.first.receiveExactly(3), "bye");
    { Connection gone = std::move(pair.second); }
    // The second connection was moved into the inner block and closed with it. This side is still
    // open at the client, so the end seen here comes from the relay.
    EXPECT_TRUE(pair.first.closedByPeerWithin(5s));
  }
  EXPECT_TRUE(relay.process().waitForOutput("Group \"leave\" removed."));
  EXPECT_TRUE(relay.process().waitForOutput("Sampling for \"leave\" stopped."));
  // The snapshot is taken after both waits, when the group is already removed, so the lines about
  // the two parties leaving can be looked up without waiting again.
  const std::string log = relay.process().output();
  EXPECT_NE(log.find("Second client left."), std::string::npos);
  EXPECT_NE(log.find("First client left."), std::string::npos);
  // Positions in the log stand for time: the party that hung up is reported before the first read
  // loop reports its stop.
  EXPECT_LT(log.find("Second client left."), log.find(": TCP read stopped."));
  // The token is gone: a new party is turned away.
  Connection late = joinParty(relay.port(), "leave");
  EXPECT_TRUE(late.closedByPeerWithin(5s));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"leave\" doesn't exist, closing connection."));
}

TEST(Relay, FirstPartySendingEarlyIsDisconnected) {
  RunningRelay relay;
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord("early")).statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "early");
  // The relay must have seated the party before the bytes go out, so that they meet a group with
  // one member and not a join still under way.
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"early\""));
  first.send("too soon");
  EXPECT_TRUE(first.closedByPeerWithin(5s));
  EXPECT_TRUE(relay.process().waitForOutput(": Can't forward: No other party to forward data."));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"early\" removed."));
}

TEST(Relay, CreationAndJoinTimeOuts) {
  // The party for "alone" has to join before the creation time-out that its post
  // starts: long enough for that round trip on a busy machine. Both groups wait
  // at once, so the test takes about one time-out, not two.
  RunningRelay relay(R"(, "join_timeout": "3s")");
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("alone")).statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "alone");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"alone\""));
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("nobody")).statusLine, "HTTP/1.1 200 OK");
  // The wait of 20s is far above the 3s time-out, so a slow machine does not fail the test; the
  // wait ends as soon as the line shows.
  EXPECT_TRUE(relay.process().waitForOutput("ERROR: No client joined \"nobody\", removing group.", 20s));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"nobody\" removed."));

  EXPECT_TRUE(first.closedByPeerWithin(20s));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"alone\" removed."));
  const std::string log = relay.process().output();
  const auto timedOut = log.find("ERROR: Second client for \"alone\" didn't arrive, closing group.");
  // This has to stop the test, because the position is the starting point of the searches below.
  // They expect the order time-out, first client left, group removed.
  ASSERT_NE(timedOut, std::string::npos);
  EXPECT_LT(timedOut, log.find("First client left.", timedOut));
  EXPECT_LT(log.find("First client left.", timedOut), log.find("Group \"alone\" removed."));
}

TEST(Relay, JoinedPartyOutlivesTheRequestTimeOut) {
  // The second argument sets a request time-out of 1s. Each quiet spell of 2500ms outlasts it more
  // than twice, once for a party waiting alone and once for the finished pair.
  RunningRelay relay({}, "1s");
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("idle")).statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "idle");
  EXPECT_TRUE(first.quietFor(2500ms));  // still open, nothing received
  Connection second = joinParty(relay.port(), "idle");
  EXPECT_EQ(first.receiveExactly(7), syncPacket);
  EXPECT_EQ(second.receiveExactly(7), syncPacket);
  EXPECT_TRUE(first.quietFor(2500ms));
  second.send("still here");
  EXPECT_EQ(first.receiveExactly(10), "still here");
}

TEST(Relay, ThirdPartyIsRefusedWhileThePairGoesOn) {
  RunningRelay relay;
  Pair pair = makePair(relay, "full");
  Connection third = joinParty(relay.port(), "full");
  EXPECT_TRUE(third.closedByPeerWithin(5s));
  EXPECT_TRUE(relay.process().waitForOutput("ERROR while joining to group \"full\": Group: Max capacity reached."));
  // Both directions are tried after the refusal, because the third party must neither take a seat
  // nor disturb the two that have one.
  pair.first.send("ping");
  EXPECT_EQ(pair.second.receiveExactly(4), "ping");
  pair.second.send("pong");
  EXPECT_EQ(pair.first.receiveExactly(4), "pong");
  // Still registered: the token cannot be posted again.
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("full")).statusLine, "HTTP/1.1 400 Bad Request");
  // No wait is needed for this absence: the 400 just received proves that the group was still
  // registered at that moment.
  EXPECT_EQ(relay.process().output().find("Group \"full\" removed."), std::string::npos);
}

// Relayed connections end with the process; stopping with live pairs is still
// a clean stop (and, in the sanitizer build, leaks nothing).
TEST(Relay, InterruptWithLivePairsStopsCleanly) {
  // A join_timeout of "0s" does not expire a group at once: both groups here accept parties after
  // their token was posted.
  RunningRelay relay(R"(, "join_timeout": "0s")");
  Pair pair = makePair(relay, "live");
  ASSERT_EQ(httpRequest(relay.port(), "POST", "/v/tokens", tokenRecord("waiting")).statusLine, "HTTP/1.1 200 OK");
  Connection waiting = joinParty(relay.port(), "waiting");
  // Waiting for this line makes sure that the interrupt meets a seated single party as well as a
  // live pair.
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"waiting\""));
  relay.process().interrupt();
  // Exit status 0 means that the process handled the signal and returned by itself; being killed
  // by it would not count as a normal exit.
  EXPECT_EQ(relay.process().waitForExit(), 0);
  EXPECT_TRUE(pair.first.closedByPeerWithin(5s));
}

TEST(Relay, UnknownTokenAndBadVersion) {
  RunningRelay relay;
  Connection unknown = joinParty(relay.port(), "nope");
  // An empty result means that the party got neither a sync packet nor an error text before the
  // connection ended.
  EXPECT_EQ(unknown.receiveAll(5s), "");
  EXPECT_TRUE(relay.process().waitForOutput("Group \"nope\" doesn't exist, closing connection."));

  // The month has one digit where the form asks for two. Posts to "/v/tokens" succeed in other
  // tests, so this check must not be assumed for every route.
  const HttpReply badVersion = httpRequest(relay.port(), "GET", "/2024-1-01/tokens/abc");
  EXPECT_EQ(badVersion.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(badVersion.body,
            "{\n  \"version\": {\n    \"code\": \"invalid_value\",\n    \"message\": \"Version string takes form of "
            "YYYY-MM-DD.\"\n  }\n}");
  EXPECT_TRUE(relay.process().waitForOutput(": Invalid version string."));
  EXPECT_TRUE(relay.process().waitForOutput("127.0.0.1:"));  // IPv4 peers show as plain IPv4
}

}  // namespace
}  // namespace e2e
