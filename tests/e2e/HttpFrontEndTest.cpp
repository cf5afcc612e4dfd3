// The HTTP front end over real loopback sockets: router rules, the connection
// test and the read time-out.
#include <gtest/gtest.h>

#include "Loopback.h"
#include "RelayProcess.h"
#include "RunningRelay.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

// One reply is expected whatever the method and despite the query string. Header names are looked
// up in lower case, and "at" throws on a missing one, which fails the test too.
TEST(HttpFrontEnd, ConnectionTestAnswersOk) {
  RunningRelay relay;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const HttpReply reply = httpRequest(relay.port(), method, "/connectionTest?x=1");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers.at("content-length"), "2");
    EXPECT_TRUE(reply.headers.contains("date"));
  }
}

TEST(HttpFrontEnd, CurlReachesTheConnectionTest) {
  RunningRelay relay;
  int status = -1;
  // Without -f, curl exits 0 on an HTTP error status as well, so the exit status vouches for the
  // transfer and the body for the answer. --max-time keeps a hung relay from hanging the test.
  const std::string body =
      runCommand("curl -s -S --max-time 10 http://127.0.0.1:" + std::to_string(relay.port()) + "/connectionTest",
                 &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, "OK");
}

TEST(HttpFrontEnd, UnknownPathsAnswer404) {
  RunningRelay relay;
  // Routes match whole and by case: a trailing slash, a lower-case letter or an extra segment is
  // enough to miss them.
  for (const char* target : {"/", "/connectionTest/", "/connectiontest", "/2024-01-01/tokens/abc/def", "/nope",
                             "/2024-01-01/tokens/", "/2024-01-01"}) {
    const HttpReply reply = httpRequest(relay.port(), "GET", target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");
  }
}

TEST(HttpFrontEnd, NonCanonicalPathsAreRedirected) {
  RunningRelay relay;
  // Percent escapes are decoded before the path is cleaned, so "/a/%2e%2e/connectionTest" loses
  // its "a" just as with "..". Doubled slashes and "." segments go too, while a trailing slash and
  // the query string stay.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/2024-01-01//tokens", "/2024-01-01/tokens"},
      {"/a/../relayMetrics", "/relayMetrics"},
      {"//connectionTest?a=b&c", "/connectionTest?a=b&c"},
      {"/./x/./y/", "/x/y/"},
      {"/a/%2e%2e/connectionTest", "/connectionTest"},
  };
  for (const auto& [target, location] : cases) {
    const HttpReply reply = httpRequest(relay.port(), "GET", target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 301 Moved Permanently") << target;
    EXPECT_EQ(reply.headers.at("location"), location) << target;
    EXPECT_EQ(reply.body, "");
  }
}

TEST(HttpFrontEnd, ShortPasswordLeavesOnlyTheConnectionTest) {
  // 31 characters, one below the minimum. The relay must still start, since its reply is what
  // reports the mistake.
  RunningRelay relay(R"(, "password": "0123456789abcdef0123456789abcde")");
  const HttpReply reply = httpRequest(relay.port(), "GET", "/connectionTest");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 701 status code 701");
  const std::string text =
      "Password provided in config should be at least 32 characters long.\n"
      "Enter password with valid length in json config and restart corvane-relay app.\n";
  // Guards the expected text itself: lines of 67 and 79 bytes, line ends included.
  EXPECT_EQ(text.size(), 146u);
  EXPECT_EQ(reply.body, text);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  for (const char* target : {"/2024-01-01/tokens", "/relayMetrics", "/authConnection", "/x/tokens/abc"}) {
    EXPECT_EQ(httpRequest(relay.port(), "POST", target).statusLine, "HTTP/1.1 404 Not Found") << target;
  }
}

TEST(HttpFrontEnd, KeptAliveConnectionServesSeveralRequests) {
  RunningRelay relay;
  auto connection = Connection::open(relay.port());
  ASSERT_TRUE(connection);
  const std::string request = "GET /connectionTest HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests go out together, so the relay has to keep the bytes that follow the first
  // one and answer them in turn. The last asks for a close, which ends the stream being read.
  connection->send(request + request + "GET /connectionTest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = connection->receiveAll();
  std::size_t count = 0;
  for (auto at = replies.find("HTTP/1.1 200 OK"); at != std::string::npos; at = replies.find("HTTP/1.1 200 OK", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << replies;
}

TEST(HttpFrontEnd, MalformedRequestsAreRefused) {
  RunningRelay relay;
  // The last request declares 2000000 bytes and sends none, so the 413 has to come from the
  // headers alone, without waiting for the body.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /conn%zzectionTest HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /connectionTest HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const auto& [request, statusLine] : cases) {
    auto connection = Connection::open(relay.port());
    ASSERT_TRUE(connection);
    connection->send(request);
    const std::string reply = connection->receiveAll(5s);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), statusLine) << request;
  }
}

TEST(HttpFrontEnd, SilentConnectionIsDroppedAfterTheReadTimeout) {
  RunningRelay relay({}, "1s");
  auto silent = Connection::open(relay.port());
  auto partial = Connection::open(relay.port());
  ASSERT_TRUE(silent && partial);
  // The blank line that ends the headers never comes: having sent something must not spare a
  // connection from the time-out.
  partial->send("GET /connectionTest HTTP/1.1\r\n");
  // Still open at half of the 1 s time-out, which rules out a relay that drops quiet clients at
  // once.
  EXPECT_FALSE(silent->closedByPeerWithin(500ms));
  EXPECT_TRUE(silent->closedByPeerWithin(3s));
  EXPECT_TRUE(partial->closedByPeerWithin(3s));
}

}  // namespace
}  // namespace e2e
