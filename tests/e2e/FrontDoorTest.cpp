// The front door end to end: the token API key, the token rate per address
// and the pending connections per address, with their lines and counters.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <vector>

#include "Eventually.h"
#include "Loopback.h"
#include "MetricsScrape.h"
#include "Pairing.h"
#include "RunningRelay.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

using corvane::test::eventually;

const std::string apiKey = "k3y-Of-The-Backend_0123456789+/=";

HttpReply postTokenWith(const RunningRelay& relay, const std::string& random, const std::string& authorization = {},
                        const std::string& body = {}) {
  const std::string headers = authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n";
  return httpRequest(relay.port(), "POST", "/2024-01-01/tokens", body.empty() ? tokenRecord(random) : body, headers);
}

TEST(TokenApiKey, PostsNeedTheBearerKeyAndNothingElseDoes) {
  RunningRelay relay(R"(, "token_api_key": ")" + apiKey + R"(", "join_timeout": "60s")");
  struct Case {
    std::string authorization;
    std::string statusLine;
    std::string line;  ///< what the refusal's line says; empty when admitted
  };
  const std::vector<Case> cases{
      {"", "HTTP/1.1 401 Unauthorized", "no API key"},
      {"Bearer not-the-key", "HTTP/1.1 401 Unauthorized", "wrong API key"},
      {"Bearer " + apiKey + "x", "HTTP/1.1 401 Unauthorized", "wrong API key"},
      {"Bearer " + apiKey.substr(0, 10), "HTTP/1.1 401 Unauthorized", "wrong API key"},
      {"Basic " + apiKey, "HTTP/1.1 401 Unauthorized", R"(the Authorization header is not "Bearer <key>")"},
      {"Bearer", "HTTP/1.1 401 Unauthorized", R"(the Authorization header is not "Bearer <key>")"},
      {"Bearer " + apiKey, "HTTP/1.1 200 OK", ""},
      {"bearer " + apiKey, "HTTP/1.1 200 OK", ""},  // auth schemes are case-insensitive
      {"BEARER   " + apiKey, "HTTP/1.1 200 OK", ""},
  };
  int token = 0;
  for (const Case& c : cases) {
    const std::string random = "key" + std::to_string(++token);
    const HttpReply reply = postTokenWith(relay, random, c.authorization);
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.authorization;
    if (c.line.empty()) {
      EXPECT_TRUE(relay.process().waitForOutput("Group \"" + random + "\" created.")) << c.authorization;
      continue;
    }
    // The layout of the route's other refusals, and the challenge HTTP asks for.
    EXPECT_EQ(reply.headers.at("www-authenticate"), "Bearer");
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "{\n  \"message\": \"A valid API key is required to post tokens.\"\n}");
    EXPECT_TRUE(relay.process().waitForOutput("Token post from 127.0.0.1:")) << c.authorization;
    EXPECT_TRUE(relay.process().waitForOutput(" refused: " + c.line + ".\n")) << c.authorization;
  }
  EXPECT_EQ(occurrences(relay.process().output(), " refused: wrong API key.\n"), 3u);

  // A refused post's body is not logged; an admitted one's stays cut as ever.
  const std::string unkeyedBody = "{" + std::string(4000, 'u');
  EXPECT_EQ(postTokenWith(relay, "", "Bearer nope", unkeyedBody).statusLine, "HTTP/1.1 401 Unauthorized");
  const std::string keyedBody = "{" + std::string(4000, 'k');
  EXPECT_EQ(postTokenWith(relay, "", "Bearer " + apiKey, keyedBody).statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(relay.process().waitForOutput(keyedBody.substr(0, 1024) + "[... 2977 more bytes]\n"));
  EXPECT_EQ(relay.process().output().find("uuuuuuuu"), std::string::npos);
  EXPECT_EQ(relay.process().output().find(apiKey.substr(0, 10)), std::string::npos) << "the key must never be logged";

  // The backend's side as the guide shows it, with curl.
  int status = -1;
  const std::string code =
      runCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Authorization: Bearer " + apiKey +
                     "' -H 'Content-Type: application/json' --data-binary '" + tokenRecord("curled") +
                     "' http://127.0.0.1:" + std::to_string(relay.port()) + "/2024-01-01/tokens",
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, "200");

  // Parties and the other routes need no key.
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/relayMetrics").statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "curled");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"curled\""));
  Connection second = joinParty(relay.port(), "curled");
  EXPECT_EQ(first.receiveExactly(7), syncPacket);
  EXPECT_EQ(second.receiveExactly(7), syncPacket);
}

TEST(TokenApiKey, WithoutAKeyPostsAreOpenAsBefore) {
  RunningRelay relay;
  EXPECT_EQ(postTokenWith(relay, "open").statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(postTokenWith(relay, "open-with-header", "Bearer anything").statusLine, "HTTP/1.1 200 OK");
}

// With the key on, only posts that name it spend the address's bucket, valid
// or not; a refused post is answered 429 with the seconds to wait, and the
// address posts again once its bucket has refilled.
TEST(TokenRateLimit, ReachedThenRecovered) {
  RunningRelay relay(R"(, "token_api_key": ")" + apiKey +
                     R"(", "token_rate_limit": 0.5, "token_rate_burst": 2, "join_timeout": "60s")");
  const std::string bearer = "Bearer " + apiKey;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(postTokenWith(relay, "unkeyed").statusLine, "HTTP/1.1 401 Unauthorized");
  }
  EXPECT_EQ(postTokenWith(relay, "rate1", bearer).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(postTokenWith(relay, "", bearer, "{not json").statusLine, "HTTP/1.1 400 Bad Request");

  const auto refusedAt = std::chrono::steady_clock::now();
  const HttpReply refused = postTokenWith(relay, "rate2", bearer);
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(refused.headers.at("retry-after") == "2" || refused.headers.at("retry-after") == "1")
      << refused.headers.at("retry-after");
  EXPECT_EQ(refused.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "{\n  \"message\": \"Too many tokens posted from this address.\"\n}");
  EXPECT_TRUE(relay.process().waitForOutput("Token rate limit reached for 127.0.0.1.\n"));
  EXPECT_EQ(scrapeMetrics(relay.port()).at("relay_limited_total{limit=\"token_rate\"}"), 1);

  // Refused posts go on being answered, and logged once a second at most.
  int refusals = 1;
  for (int i = 0; i < 5; ++i) {
    refusals += postTokenWith(relay, "rate2", bearer).statusLine == "HTTP/1.1 429 Too Many Requests" ? 1 : 0;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - refusedAt).count();
  const std::size_t lines = occurrences(relay.process().output(), "Token rate limit reached for 127.0.0.1.\n");
  EXPECT_LE(static_cast<double>(lines), seconds + 1) << refusals << " refusals in " << seconds << "s";

  // One token each 2 s: the bucket gives the next post within a few seconds.
  EXPECT_TRUE(
      eventually([&] { return postTokenWith(relay, "rate3", bearer).statusLine == "HTTP/1.1 200 OK"; }, 10s, 200ms));
  EXPECT_TRUE(relay.process().waitForOutput("Group \"rate3\" created."));
  EXPECT_GE(scrapeMetrics(relay.port()).at("relay_limited_total{limit=\"token_rate\"}"), refusals);
}

// Connections the relay has accepted and not finished count from their
// accept: two silent ones hold the address at the limit.
TEST(PendingLimit, OpenHttpConnectionsHoldTheAddressUntilOneEnds) {
  RunningRelay relay(R"(, "max_pending_per_address": 2)", "30s");
  EXPECT_EQ(scrapeMetrics(relay.port()).at("relay_limited_total{limit=\"pending\"}"), 0);
  EXPECT_EQ(scrapeMetrics(relay.port()).at("relay_limited_total{limit=\"token_rate\"}"), 0);
  std::optional<Connection> silent = Connection::open(relay.port());
  const std::optional<Connection> alsoSilent = Connection::open(relay.port());
  ASSERT_TRUE(silent && alsoSilent);
  // The relay counts a connection when one of its loops accepts it, a moment
  // after the client's connect has returned: wait until both hold the address.
  ASSERT_TRUE(eventually(
      [&] {
        return httpRequest(relay.port(), "GET", "/connectionTest").statusLine == "HTTP/1.1 429 Too Many Requests";
      },
      10s, 20ms));

  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/connectionTest"}, {"GET", "/ready"}, {"POST", "/2024-01-01/tokens"}}) {
    const HttpReply reply = httpRequest(relay.port(), method, target, method == "POST" ? tokenRecord("p") : "");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 429 Too Many Requests") << target;
    EXPECT_EQ(reply.body, "{\n  \"message\": \"Too many connections from this address are waiting.\"\n}");
  }
  EXPECT_TRUE(relay.process().waitForOutput("Pending connection limit reached for 127.0.0.1.\n"));
  EXPECT_EQ(relay.process().output().find("Group \"p\" created."), std::string::npos);

  silent.reset();  // its session ends: the address has room again
  EXPECT_TRUE(eventually(
      [&] { return httpRequest(relay.port(), "GET", "/connectionTest").statusLine == "HTTP/1.1 200 OK"; }, 10s,
      50ms));
  EXPECT_GE(scrapeMetrics(relay.port()).at("relay_limited_total{limit=\"pending\"}"), 3);
}

// Waiting parties count until their pair forms or they leave; a join over the
// limit is closed, an HTTP request answered 429.
TEST(PendingLimit, WaitingPartiesCountUntilTheyPairOrLeave) {
  RunningRelay relay(R"(, "max_pending_per_address": 2, "join_timeout": "60s")");
  for (const std::string random : {"g1", "g2", "g3", "g4"}) {
    ASSERT_EQ(postTokenWith(relay, random).statusLine, "HTTP/1.1 200 OK");
  }
  Connection first = joinParty(relay.port(), "g1");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"g1\""));
  Connection leaving = joinParty(relay.port(), "g2");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"g2\""));

  Connection refused = joinParty(relay.port(), "g1");
  EXPECT_TRUE(refused.closedByPeerWithin(10s));
  EXPECT_TRUE(relay.process().waitForOutput("Pending connection limit reached for 127.0.0.1.\n"));
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(relay.process().output().find("Second client joined to \"g1\""), std::string::npos);

  // A waiting party that leaves makes room; the partner that comes then pairs.
  leaving.reset();
  ASSERT_TRUE(relay.process().waitForOutput("First client left."));
  Connection partner = joinParty(relay.port(), "g1");
  EXPECT_EQ(first.receiveExactly(7), syncPacket);
  EXPECT_EQ(partner.receiveExactly(7), syncPacket);
  EXPECT_EQ(waitForMetrics(relay.port(), {{"relay_limited_total{limit=\"pending\"}", 2}})
                .at("relay_limited_total{limit=\"pending\"}"),
            2);

  // The pair counts no more: two parties may wait again, and a third may not.
  Connection third = joinParty(relay.port(), "g3");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"g3\""));
  Connection fourth = joinParty(relay.port(), "g4");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"g4\""));
  Connection fifth = joinParty(relay.port(), "g3");
  EXPECT_TRUE(fifth.closedByPeerWithin(10s));
  EXPECT_EQ(relay.process().output().find("Second client joined to \"g3\""), std::string::npos);
}

// A connection the relay has closed counts no more by the time its client
// sees the close, whatever closed it: a reply, a join to no group, or a join
// over the limit. With room for one, each next connection is served.
TEST(PendingLimit, AConnectionTheRelayClosedLeavesItsRoomAtOnce) {
  RunningRelay relay(R"(, "max_pending_per_address": 1, "join_timeout": "60s")");
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(postTokenWith(relay, "r" + std::to_string(round)).statusLine, "HTTP/1.1 200 OK") << round;
    Connection unknown = joinParty(relay.port(), "no-such-group");
    ASSERT_TRUE(unknown.closedByPeerWithin(10s)) << round;
  }
  Connection waiting = joinParty(relay.port(), "r0");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"r0\""));
  for (int round = 0; round < 10; ++round) {
    Connection over = joinParty(relay.port(), "r1");
    ASSERT_TRUE(over.closedByPeerWithin(10s)) << round;
  }
  waiting.reset();
  ASSERT_TRUE(relay.process().waitForOutput("First client left."));
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace e2e
