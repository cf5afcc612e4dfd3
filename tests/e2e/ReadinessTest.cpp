// "/ready": whether the relay admits new groups, in every state a relay can be
// brought to over the wire, and the short-password relay's start line.
#include <gtest/gtest.h>

#include <algorithm>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

/// The status line and body of "/ready", after checking the headers every answer has.
std::pair<std::string, std::string> readiness(const RunningRelay& relay, const std::string& method = "GET") {
  const HttpReply reply = httpRequest(relay.port(), method, "/ready");
  EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "text/plain; charset=utf-8");
  EXPECT_EQ(reply.headers.count("content-length") ? reply.headers.at("content-length") : "",
            std::to_string(reply.body.size()));
  return {reply.statusLine, reply.body};
}

std::string tokenStatus(const RunningRelay& relay, const std::string& random, int callerType, int hostType) {
  return postToken(relay, random, callerType, hostType).statusLine;
}

const std::pair<std::string, std::string> ready{"HTTP/1.1 200 OK", "ready\n"};
const std::pair<std::string, std::string> freeLimitReached{"HTTP/1.1 200 OK", "ready: free bandwidth limit reached\n"};

TEST(Readiness, AnswersByWhatTheRelayAdmits) {
  // Soft limit: 30% of 80% of max_bandwidth in bytes; a free group declares
  // 375000 bytes/s. Paid admission starts as paid_users_allowed says, and a
  // window of 3600 samples keeps it so for the test's length.
  const std::string freeFull = R"(, "max_bandwidth": 800, "allowed_bandwidth": "80%")";
  const std::string paidOff = R"(, "paid_users_allowed": false, "samples_count": 3600)";
  struct Case {
    std::string config;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Case> cases{
      {"", "HTTP/1.1 200 OK", "ready\n"},
      {paidOff, "HTTP/1.1 200 OK", "ready: paid admission off\n"},
      {freeFull, "HTTP/1.1 200 OK", "ready: free bandwidth limit reached\n"},
      {freeFull + paidOff, "HTTP/1.1 503 Service Unavailable",
       "not ready: free bandwidth limit reached and paid admission off\n"},
  };
  for (const Case& c : cases) {
    RunningRelay relay(c.config);
    for (const char* method : {"GET", "POST", "DELETE"}) {
      EXPECT_EQ(readiness(relay, method), std::make_pair(c.statusLine, c.body)) << c.config << " " << method;
    }
  }
}

// "/ready" foretells what a token post meets: it reads the rule the
// admission of a free group applies, at the boundary of the soft limit.
TEST(Readiness, FollowsTheFreeSoftLimitAsGroupsComeAndGo) {
  // Allowed 1250000 bytes/s, soft limit 375000: exactly one free group fits.
  RunningRelay relay(R"(, "max_bandwidth": 10000000, "allowed_bandwidth": "100%", "join_timeout": "5s")");
  EXPECT_EQ(readiness(relay), ready);
  EXPECT_EQ(tokenStatus(relay, "free-1", 1, 1), "HTTP/1.1 200 OK");
  EXPECT_EQ(readiness(relay), freeLimitReached);
  EXPECT_EQ(tokenStatus(relay, "free-2", 1, 1), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(tokenStatus(relay, "paid-1", 2, 2), "HTTP/1.1 200 OK");
  EXPECT_EQ(readiness(relay), freeLimitReached);
  // Nobody joins: the join time-out removes both groups, and the room is back.
  // (5 s: long enough for the requests above to come first on a busy machine.)
  for (const std::string random : {"free-1", "paid-1"}) {
    ASSERT_TRUE(relay.process().waitForOutput("Group \"" + random + "\" removed.", 30s)) << random;
  }
  EXPECT_EQ(readiness(relay), ready);
  EXPECT_EQ(tokenStatus(relay, "free-3", 1, 1), "HTTP/1.1 200 OK");
}

// The reduced route table of a relay whose password is too short keeps the
// probe, and the start says why the relay is of little use.
TEST(Readiness, ShortPasswordRelayIsNotReadyAndSaysOnceWhy) {
  RunningRelay relay(R"(, "password": "0123456789abcdef0123456789abcde")");
  for (const char* method : {"GET", "POST"}) {
    EXPECT_EQ(readiness(relay, method),
              std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"),
                             std::string("not ready: relay password shorter than 32 characters, token API off\n")))
        << method;
  }
  const auto lines = messages(relay.process().output());
  ASSERT_GE(lines.size(), 3u) << relay.process().output();
  EXPECT_EQ(lines[0].rfind("Config:&{", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("PasswordPatternValid:false DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}"), std::string::npos) << lines[0];
  const std::string error =
      "ERROR: Relay password is shorter than 32 characters: the token API is off, only /connectionTest and /ready "
      "are served.";
  EXPECT_EQ(lines[1], error);
  EXPECT_EQ(lines[2], "Server started.");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), error), 1);
}

}  // namespace
}  // namespace e2e
