// Sampling and paid admission, the free soft limit, metrics and the relay
// password check, end to end.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <regex>
#include <thread>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

std::string post(const RunningRelay& relay, const std::string& random, int callerType, int hostType) {
  return httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(random, callerType, hostType)).statusLine;
}

/// The subscriber gauges: the first six lines of the metrics.
std::string metrics(const RunningRelay& relay) {
  const std::string body = httpRequest(relay.port(), "GET", "/relayMetrics").body;
  std::size_t end = 0;
  for (int line = 0; line < 6 && end != std::string::npos; ++line) {
    end = body.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return body.substr(0, end);
}

std::string metricsText(std::size_t free, std::size_t paid) {
  return "# HELP relay_free_subscribers Active free subscribers.\n# TYPE relay_free_subscribers gauge\n"
         "relay_free_subscribers " + std::to_string(free) +
         "\n# HELP relay_paid_subscribers Active paid subscribers.\n# TYPE relay_paid_subscribers gauge\n"
         "relay_paid_subscribers " + std::to_string(paid) + "\n";
}

std::size_t countMatches(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
}

TEST(Admission, MeasuredTrafficSwitchesPaidAdmissionOffAndOn) {
  // Allowed: 100000 bits/s = 12500 bytes per sample; one sample per window.
  RunningRelay relay(R"(, "max_bandwidth": 800000000, "allowed_bandwidth": "100000", "samples_count": 1,
                        "sampling_interval": "1s")");
  Pair pair = makePair(relay, "busy");
  ASSERT_FALSE(HasFailure());

  // Traffic far above the allowed rate until the relay has refused a paid group.
  // Both threads end when asked (a jthread asks on destruction, also when an
  // assertion leaves the test early) and at a deadline in any case.
  const auto trafficDeadline = std::chrono::steady_clock::now() + 60s;
  std::jthread drain([&](std::stop_token stop) {
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < trafficDeadline) pair.second.receiveAll(100ms);
  });
  std::jthread push([&](std::stop_token stop) {
    const std::string chunk(16 * 1024, 'x');
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < trafficDeadline) {
      if (!pair.first.send(chunk, 5s)) break;
      std::this_thread::sleep_for(20ms);  // paces the load: about 800 KB/s, 64 times the allowed rate
    }
  });
  ASSERT_TRUE(relay.process().waitForOutput("PaidUsersAllowed: true -> false", 10s));
  EXPECT_EQ(post(relay, "paid-refused", 2, 3), "HTTP/1.1 503 Service Unavailable");
  push.request_stop();
  push.join();
  drain.request_stop();
  drain.join();
  ASSERT_TRUE(relay.process().waitForOutput("PaidUsersAllowed: false -> true", 10s));
  EXPECT_EQ(post(relay, "paid-admitted", 2, 3), "HTTP/1.1 200 OK");

  const std::string log = relay.process().output();
  EXPECT_LT(log.find("PaidUsersAllowed: true -> false"), log.find("PaidUsersAllowed: false -> true"));
  const std::regex statusLine(R"(: \[\d+\] \| Free: \d+, Paid: \d+ \| Declared free bandwidth: \d+, soft limit: \d+ \| Paid allowed: (true|false)\n)");
  EXPECT_GE(countMatches(log, statusLine), 3u);
  // Exactly one status line per one-sample window: the false one follows the transition line.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(PaidUsersAllowed: true -> false\n[^\n]*: \[\d+\] \| Free: 0, Paid: 1 \| Declared free bandwidth: 375000, soft limit: 3750 \| Paid allowed: false\n)")))
      << log;
}

TEST(Admission, IdleWindowsWriteOneStatusLineEach) {
  const auto started = std::chrono::steady_clock::now();
  RunningRelay relay(R"(, "samples_count": 3, "sampling_interval": "200ms")");
  ASSERT_TRUE(relay.process().waitForOutput("[0 0 0] | Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: "
                                            "24000000 | Paid allowed: true",
                                            5s));
  // A window is three 200 ms samples. Once a few lines are in, there may be no
  // more of them than windows have ended since before the start (one line of
  // slack); a line per sample would be three times as many. A slow machine
  // only delays lines, so it cannot break either bound.
  const std::regex idleLine(R"(\[0 0 0\] \| Free)");
  ASSERT_TRUE(relay.process().waitUntil(
      [&](const std::string& output) { return countMatches(output, idleLine) >= 3; }, 10s));
  const auto windowsEnded = static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 600ms);
  const std::size_t windows = countMatches(relay.process().output(), idleLine);
  EXPECT_GE(windows, 3u);
  EXPECT_LE(windows, windowsEnded + 1);
  EXPECT_EQ(relay.process().output().find("PaidUsersAllowed: "), std::string::npos);
}

TEST(Admission, FreeSoftLimitAdmitsExactlyWhatFitsAndMetricsFollow) {
  // Allowed 3750000 bytes/s, soft limit 30% = 1125000 = three groups. The
  // creation time-outs start with the posts: they are long enough for all the
  // requests below to come first, also on a busy machine.
  RunningRelay relay(R"(, "max_bandwidth": 30000000, "allowed_bandwidth": "100%", "join_timeout": "5s")");
  EXPECT_EQ(metrics(relay), metricsText(0, 0));
  EXPECT_EQ(post(relay, "f1", 1, 1), "HTTP/1.1 200 OK");
  EXPECT_EQ(post(relay, "p1", 1, 2), "HTTP/1.1 200 OK");  // the host's paid subscription wins
  EXPECT_EQ(post(relay, "f2", 1, 0), "HTTP/1.1 200 OK");  // caller 1 beats host 0: free
  EXPECT_EQ(post(relay, "f3", 1, 1), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(post(relay, "p2", 0, 0), "HTTP/1.1 200 OK");  // paid groups are judged by the flag alone
  EXPECT_EQ(metrics(relay), metricsText(2, 2));
  EXPECT_TRUE(relay.process().waitForOutput("Free: 2, Paid: 2 | Declared free bandwidth: 1500000, soft limit: 1125000"));

  // Nobody joins: the creation time-outs remove all four, and the metrics drop
  // them. (A periodic status line may already read "Free: 0, Paid: 0" from
  // before the posts, so the removals themselves are the events to wait for.)
  for (const std::string random : {"f1", "p1", "f2", "p2"}) {
    ASSERT_TRUE(relay.process().waitForOutput("Group \"" + random + "\" removed.", 30s)) << random;
  }
  ASSERT_TRUE(relay.process().waitForOutput("Free: 0, Paid: 0 | Declared free bandwidth: 0", 10s));
  EXPECT_EQ(metrics(relay), metricsText(0, 0));
  EXPECT_EQ(post(relay, "f4", 1, 1), "HTTP/1.1 200 OK");
}

TEST(Metrics, PromtoolAcceptsTheExposition) {
  RunningRelay relay;
  int status = -1;
  const std::string output = runCommand("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(relay.port()) +
                                            "/relayMetrics | promtool check metrics 2>&1",
                                        &status);
  EXPECT_EQ(status, 0) << output;
}

std::string base64Sha256(const std::string& text) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  const int size = EVP_EncodeBlock(encoded, digest, 32);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
}

TEST(AuthConnection, RepliesByteForByte) {
  const std::string password = "correct horse battery staple 123456";
  RunningRelay relay(R"(, "password": ")" + password + R"(")");
  const int port = relay.port();
  struct Case {
    std::string method;
    std::string body;
    std::string statusLine;
    std::string reply;
  };
  const std::string invalid = "{\n  \"message\": \"Invalid or non-conforming JSON.\"\n}";
  const std::vector<Case> cases{
      {"POST", R"({"password": ")" + base64Sha256(password) + R"("})", "HTTP/1.1 200 OK", "\"OK\""},
      {"POST", R"({"PASSWORD": ")" + base64Sha256(password) + R"("} trailing)", "HTTP/1.1 200 OK", "\"OK\""},
      {"POST", R"({"password": ")" + password + R"("})", "HTTP/1.1 403 Forbidden", "\"Forbidden\""},
      {"POST", R"({"password": ""})", "HTTP/1.1 403 Forbidden", "\"Forbidden\""},
      {"POST", R"({})", "HTTP/1.1 403 Forbidden", "\"Forbidden\""},
      {"GET", "", "HTTP/1.1 400 Bad Request", "\"Bad Request\""},
      {"POST", R"({"password": "secret-in-broken-json)", "HTTP/1.1 400 Bad Request", invalid},
      {"POST", "null", "HTTP/1.1 400 Bad Request", invalid},
      {"POST", R"({"password": 5})", "HTTP/1.1 400 Bad Request", invalid},
  };
  for (const Case& c : cases) {
    const HttpReply reply = httpRequest(port, c.method, "/authConnection", c.body);
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  EXPECT_EQ(std::string("\"Bad Request\"").size(), 13u);
  EXPECT_TRUE(relay.process().waitForOutput("ERROR: AuthConnection: Can't unmarshal: "));
  EXPECT_EQ(relay.process().output().find("secret-in-broken-json"), std::string::npos);
  EXPECT_EQ(relay.process().output().find(password), std::string::npos);
}

TEST(AuthConnection, NoPasswordConfigured) {
  RunningRelay relay;
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/authConnection", "{}").body, "\"OK\"");
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/authConnection", R"({"password": ""})").body, "\"OK\"");
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/authConnection", R"({"password": "x"})").statusLine,
            "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace e2e
