// Every pair is visible: one summary line when it ends, with its parties, what
// each sent, how long it lasted and why it ended; and metrics that follow
// pairs, refusals and bytes exactly.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "Loopback.h"
#include "MetricsScrape.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

// One parsed or expected summary line. A party that never joined is given as "-" with 0 bytes.
struct Summary {
  std::string reason;
  std::string first;
  std::uint64_t firstSent = 0;
  std::string second;
  std::uint64_t secondSent = 0;
};

/// The summary line of `random`'s group, waiting for it; every field checked
/// against the layout.
std::optional<Summary> summaryOf(RelayProcess& relay, const std::string& random) {
  const std::string prefix = "Pair \"" + random + "\" ended: ";
  if (!relay.waitForOutput(prefix, 15s)) return std::nullopt;
  // The quotes in the prefix, and any dot or backslash in the name, get a backslash put before
  // them, so the name is matched literally and not as a pattern.
  const std::regex line(std::regex_replace(prefix, std::regex(R"([.\\"])"), R"(\$&)") +
                        R"(reason=([a-z_]+) duration=\d+\.\d{3}s first=(\S+) first_sent=(\d+) second=(\S+) second_sent=(\d+)\n)");
  std::smatch match;
  const std::string output = relay.output();
  if (!std::regex_search(output, match, line)) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the empty result makes the caller's own ASSERT end the test.
    ADD_FAILURE() << "malformed summary line for " << random << " in:\n" << output;
    return std::nullopt;
  }
  return Summary{match[1], match[2], std::stoull(match[3]), match[4], std::stoull(match[5])};
}

// Each block is read in full by the other side before the next step, so on return the relay has
// passed on exactly these byte counts and the tests can compare them for equality. A failed ASSERT
// leaves only this function, not the calling test.
void exchange(Pair& pair, std::size_t fromFirst, std::size_t fromSecond) {
  const std::string a = randomBytes(fromFirst, 1);
  const std::string b = randomBytes(fromSecond, 2);
  ASSERT_TRUE(pair.first.send(a));
  ASSERT_EQ(pair.second.receiveExactly(a.size()), a);
  ASSERT_TRUE(pair.second.send(b));
  ASSERT_EQ(pair.first.receiveExactly(b.size()), b);
}

void expectTokenPosted(RunningRelay& relay, const std::string& random, int callerType = 2, int hostType = 2) {
  ASSERT_EQ(postToken(relay, random, callerType, hostType).statusLine, "HTTP/1.1 200 OK");
}

// One relay plays all cases in turn, each with a group named after its case so that the summary
// lines can be told apart. The short join timeout lets the cases without a full pair end by
// themselves.
TEST(PairSummary, TellsWhoWasPairedWhatEachSentAndWhyItEnded) {
  RunningRelay relay(R"(, "join_timeout": "2s")");
  struct Case {
    std::string random;
    std::function<void(Summary& expected)> play;
  };
  const std::vector<Case> cases{
      {"closed", [&](Summary& expected) {
         Pair pair = makePair(relay, "closed");
         exchange(pair, 1000, 2500);
         // Filled in before the shutdown, while both connections are still open. The counts are
         // those given to exchange: the first party sent 1000 bytes and the second 2500.
         expected = {"first_closed", relayName(pair.first), 1000, relayName(pair.second), 2500};
         ::shutdown(pair.first.descriptor(), SHUT_WR);
         // The first party only ends its sending direction; the relay answers by closing the
         // second party's connection, and the reason names the side that began.
         EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
       }},
      {"reset", [&](Summary& expected) {
         Pair pair = makePair(relay, "reset");
         exchange(pair, 10, 20000);
         expected = {"second_reset", relayName(pair.first), 10, relayName(pair.second), 20000};
         pair.second.reset();
         EXPECT_TRUE(pair.first.closedByPeerWithin(10s));
       }},
      {"unpaired", [&](Summary& expected) {
         expectTokenPosted(relay, "unpaired");
         Connection first = joinParty(relay.port(), "unpaired");
         // Without this wait the early bytes could reach the relay before it has registered the
         // party as waiting.
         ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"unpaired\""));
         ASSERT_TRUE(first.send("too early"));
         // The 9 bytes of "too early" are not counted, because no partner was there to receive
         // them: first_sent stays 0.
         expected = {"first_unpaired", relayName(first), 0, "-", 0};
         EXPECT_TRUE(first.closedByPeerWithin(10s));
       }},
      {"nopartner", [&](Summary& expected) {
         expectTokenPosted(relay, "nopartner");
         Connection first = joinParty(relay.port(), "nopartner");
         expected = {"no_partner", relayName(first), 0, "-", 0};
         // This party sends nothing after its join, so only the 2s join timeout can end the group.
         EXPECT_TRUE(first.closedByPeerWithin(15s));
       }},
      {"noparty", [&](Summary& expected) {
         expectTokenPosted(relay, "noparty");
         // There is no connection to watch here; the wait inside summaryOf covers the join
         // timeout.
         expected = {"no_party", "-", 0, "-", 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    Summary expected;
    c.play(expected);
    const std::optional<Summary> summary = summaryOf(relay.process(), c.random);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->reason, expected.reason);
    EXPECT_EQ(summary->first, expected.first);
    EXPECT_EQ(summary->firstSent, expected.firstSent);
    EXPECT_EQ(summary->second, expected.second);
    EXPECT_EQ(summary->secondSent, expected.secondSent);
    // It closes the group's story: the removal comes before it.
    const std::string output = relay.process().output();
    // A missing removal line fails too: find then returns npos, the largest value, which is not
    // less than the position of the summary.
    EXPECT_LT(output.find("Group \"" + c.random + "\" removed."), output.find("Pair \"" + c.random + "\" ended: "));
  }
}

// Both connections stay open while the relay is interrupted, so the stop itself is what ends the
// pair. The summary is looked up after the exit, in the output collected until then.
TEST(PairSummary, ARelayThatStopsTellsOfThePairsItCut) {
  RunningRelay relay;
  Pair pair = makePair(relay, "cut");
  exchange(pair, 7, 9);
  relay.process().interrupt();
  ASSERT_EQ(relay.process().waitForExit(), 0);
  const std::optional<Summary> summary = summaryOf(relay.process(), "cut");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->reason, "relay_stopped");
  EXPECT_EQ(summary->firstSent, 7u);
  EXPECT_EQ(summary->secondSent, 9u);
}

TEST(Metrics, FollowAScriptedSessionExactly) {
  // Paid admission starts off and stays off: its first window would end only
  // after an hour.
  RunningRelay relay(R"(, "paid_users_allowed": false, "sampling_interval": "1h", "join_timeout": "30s")");
  const int port = relay.port();
  const std::string endsClosed = R"(relay_pair_ends_total{reason="first_closed"})";
  EXPECT_EQ(scrapeMetrics(port)["relay_build_info{version=\"" RELAY_VERSION "\"}"], 1);
  expectTokenPosted(relay, "session", 1, 1);  // free
  // Types 2 and 2 ask for a paid group, which is refused while paid admission is off; types 1 and
  // 1 above gave a free one.
  EXPECT_EQ(httpRequest(port, "POST", "/2024-01-01/tokens", tokenRecord("paid", 2, 2)).statusLine,
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(relay.process().waitForOutput("ERROR: Paid group \"paid\" cannot be created, paid admission is off."));
  EXPECT_EQ(httpRequest(port, "POST", "/2024-01-01/tokens", tokenRecord("session", 1, 1)).statusLine,
            "HTTP/1.1 400 Bad Request");  // the group exists
  Connection first = joinParty(port, "session");
  // The waiting party has to be seen before the second one joins, since pairing brings this gauge
  // back to 0.
  MetricSamples waiting = waitForMetrics(port, {{"relay_parties_waiting", 1}});
  EXPECT_EQ(waiting["relay_parties_waiting"], 1);
  EXPECT_EQ(waiting["relay_pairs_active"], 0);

  Connection second = joinParty(port, "session");
  // Each side gets the 7-byte sync packet once the pair is made. It must be read off here, or
  // exchange would take it for the start of the payload.
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);
  Pair pair{std::move(first), std::move(second)};
  exchange(pair, 3000, 40000);
  Connection unknown = joinParty(port, "nosuchgroup");
  EXPECT_TRUE(unknown.closedByPeerWithin(10s));
  // The group already has its two parties, so this join is refused as group_full while the one
  // before it counts as unknown_group.
  Connection third = joinParty(port, "session");
  EXPECT_TRUE(third.closedByPeerWithin(10s));
  Connection badVersion = joinParty(port, "session", "v1");  // answered 400, kept alive

  // Counters can follow the refusals with a delay, so the scrape is repeated until these values
  // show. The pair must still be open at that moment, which is why the shutdown comes after.
  const MetricSamples during = waitForMetrics(port, {{"relay_pairs_active", 1},
                                                     {"relay_joins_refused_total{reason=\"group_full\"}", 1},
                                                     {"relay_joins_refused_total{reason=\"bad_version\"}", 1}});
  ::shutdown(pair.first.descriptor(), SHUT_WR);
  EXPECT_TRUE(pair.second.closedByPeerWithin(10s));
  ASSERT_TRUE(relay.process().waitForOutput("Pair \"session\" ended: "));
  const MetricSamples after = waitForMetrics(port, {{endsClosed, 1}});

  // The refused paid group counts under bandwidth_limit, and the repeated token under duplicate.
  // Neither adds a subscriber, so only the session's group is left in relay_free_subscribers.
  const MetricSamples expectedDuring{
      {"relay_pairs_active", 1},
      {"relay_parties_waiting", 0},
      {"relay_pairs_total", 1},
      {"relay_free_subscribers", 1},
      {"relay_groups_refused_total{class=\"paid\",reason=\"bandwidth_limit\"}", 1},
      {"relay_groups_refused_total{class=\"free\",reason=\"duplicate\"}", 1},
      {"relay_groups_refused_total{class=\"free\",reason=\"bandwidth_limit\"}", 0},
      {"relay_joins_refused_total{reason=\"unknown_group\"}", 1},
      {"relay_joins_refused_total{reason=\"group_full\"}", 1},
      {"relay_joins_refused_total{reason=\"bad_version\"}", 1},
      {endsClosed, 0},
  };
  for (const auto& [name, value] : expectedDuring) EXPECT_EQ(during.at(name), value) << name;
  // The gauges fall back to 0 while relay_pairs_total keeps its 1. Relayed bytes are 3000 + 40000
  // = 43000: sync packets and refused joins add nothing.
  const MetricSamples expectedAfter{
      {"relay_pairs_active", 0},  {"relay_parties_waiting", 0},   {"relay_pairs_total", 1},
      {"relay_free_subscribers", 0}, {endsClosed, 1},          {"relay_relayed_bytes_total", 43000},
      {"relay_tls_handshake_failures_total", 0}, {"relay_accept_errors_total", 0},
  };
  for (const auto& [name, value] : expectedAfter) EXPECT_EQ(after.at(name), value) << name;
  // Every other reason is listed, at zero.
  for (const auto& [name, value] : after) {
    if (name.starts_with("relay_pair_ends_total{") && name != endsClosed) {
      EXPECT_EQ(value, 0) << name;
    }
  }
}

TEST(Metrics, AcceptErrorsAreCountedAndTheRelayRecovers) {
#if defined(RELAY_UNDER_ADDRESS_SANITIZER)
  // The undefined-behaviour checks of that build open a pipe to test memory:
  // in a process left without a descriptor they fail, and end it.
  GTEST_SKIP() << "needs spare descriptors in the relay that this test takes away";
#endif
  RunningRelay relay;
  const int pid = relay.process().pid();
  rlimit original{};
  // With no new limit given, prlimit only reads the current one, which is kept to be restored
  // later.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  // Room for two more descriptors: the third connection finds the relay full.
  const rlimit tight{openDescriptors(pid) + 2, original.rlim_max};
  // Only the soft limit is lowered: a relay with 12 open descriptors would get 14. The hard limit
  // stays, because raising it again would need privileges.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<Connection> held;
  // The kernel can complete a connection that the relay has not accepted, so open may succeed even
  // past the limit and its result is not asserted. Holding the connections keeps the relay's
  // descriptors in use.
  for (int i = 0; i < 4; ++i) {
    if (auto connection = Connection::open(relay.port())) held.push_back(std::move(*connection));
  }
  EXPECT_TRUE(relay.process().waitForOutput("Accept error: Too many open files; retrying in 100ms"));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  held.clear();
  const MetricSamples after = scrapeMetrics(relay.port());  // served again once there is room
  // At least one, not exactly one: the relay retries every 100ms and may fail several times before
  // the limit is raised.
  EXPECT_GE(after.at("relay_accept_errors_total"), 1);
}

}  // namespace
}  // namespace e2e
