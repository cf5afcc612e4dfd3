// A drain on SIGUSR1: no new groups, live pairs go on and parties still join
// the groups that exist, and the relay stops once the last group has ended,
// or cuts what is left at drain_timeout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <string>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

// kill only sends the signal and the relay acts on it later, so a test that relies on refusals has
// to wait for the Draining line first. A failed ASSERT returns from this helper alone, and the
// calling test goes on.
void startDrain(RunningRelay& relay) { ASSERT_EQ(::kill(relay.process().pid(), SIGUSR1), 0); }

// Half-closes one side, waits until the relay has passed that end on to the other party, and only
// then closes the other direction, so the pair ends from its own side and is not cut.
void endPair(Pair& pair) {
  ::shutdown(pair.first.descriptor(), SHUT_WR);
  EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
  ::shutdown(pair.second.descriptor(), SHUT_WR);
}

TEST(Drain, LivePairsAndExistingGroupsFinishNewGroupsAreRefusedThenTheRelayStops) {
  // The posted token's group has to outlast the checks made before its parties join, and the
  // default join timeout is only 5s.
  RunningRelay relay(R"(, "join_timeout": "60s")");
  Pair live = makePair(relay, "live");
  // A posted token counts as a group although nobody has joined it yet, which makes the 2 in the
  // Draining line.
  ASSERT_EQ(postToken(relay, "posted").statusLine, "HTTP/1.1 200 OK");
  startDrain(relay);
  ASSERT_TRUE(relay.process().waitForOutput(
      "Draining: 2 groups live; new groups are refused; stopping when the last has ended or after 10m0s.\n"));

  const HttpReply refused = postToken(relay, "new");
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.body.find("Relay is draining."), std::string::npos) << refused.body;
  const HttpReply ready = httpRequest(relay.port(), "GET", "/ready");
  EXPECT_EQ(ready.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(ready.body, "not ready: draining\n");

  // The live pair relays on, and the posted token still pairs its parties.
  const std::string bytes = randomBytes(100000, 3);
  ASSERT_TRUE(live.first.send(bytes));
  EXPECT_EQ(live.second.receiveExactly(bytes.size()), bytes);
  Connection first = joinParty(relay.port(), "posted");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"posted\""));
  Connection second = joinParty(relay.port(), "posted");
  // The sync packet comes ahead of the relayed bytes, so it has to be read off before payload can
  // be compared.
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);
  Pair late{std::move(first), std::move(second)};
  ASSERT_TRUE(late.second.send("late"));
  EXPECT_EQ(late.first.receiveExactly(4), "late");

  endPair(live);
  ASSERT_TRUE(relay.process().waitForOutput("Pair \"live\" ended: "));
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/ready").statusLine, "HTTP/1.1 503 Service Unavailable");  // one is left
  endPair(late);
  // No stop signal is sent: the end of the last group alone has to bring the exit.
  EXPECT_EQ(relay.process().waitForExit(10s), 0);
  const std::string output = relay.process().output();
  const auto ended = output.find("Drain ended: 2 of 2 groups ended, 0 cut.\n");
  ASSERT_NE(ended, std::string::npos) << output;
  EXPECT_LT(ended, output.find("Server synchronous exit..."));
  EXPECT_LT(output.find("Server synchronous exit..."), output.find("Server stopped."));
}

TEST(Drain, WhatIsLeftAtDrainTimeoutIsCut) {
  RunningRelay relay(R"(, "drain_timeout": "1s")");
  Pair pair = makePair(relay, "stays");
  startDrain(relay);
  // The test leaves the pair open, so it is the drain timeout of 1s that has to close it.
  EXPECT_TRUE(pair.first.closedByPeerWithin(15s));
  EXPECT_EQ(relay.process().waitForExit(10s), 0);
  const std::string output = relay.process().output();
  EXPECT_NE(output.find("Draining: 1 groups live; new groups are refused; stopping when the last has ended or "
                        "after 1s.\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Drain ended: 0 of 1 groups ended, 1 cut.\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Pair \"stays\" ended: reason=relay_stopped "), std::string::npos) << output;
}

TEST(Drain, WithoutLimitAStopSignalStillStopsAtOnce) {
  // 0s means no limit, so the Draining line names no time, and with the pair left open it takes
  // the signal to end the relay.
  RunningRelay relay(R"(, "drain_timeout": "0s")");
  Pair pair = makePair(relay, "held");
  startDrain(relay);
  ASSERT_TRUE(relay.process().waitForOutput("Draining: 1 groups live; new groups are refused; stopping when the last "
                                            "has ended.\n"));
  relay.process().terminate();
  EXPECT_EQ(relay.process().waitForExit(10s), 0);
  EXPECT_TRUE(pair.first.closedByPeerWithin(5s));
  EXPECT_NE(relay.process().output().find("Signal received: terminated"), std::string::npos);
}

}  // namespace
}  // namespace e2e
