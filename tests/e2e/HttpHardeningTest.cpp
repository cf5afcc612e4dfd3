// The HTTP front end against hostile clients: one that never reads its replies,
// and text meant to forge lines in the relay's log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Pairing.h"
#include "RelayProcess.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// A loopback client whose receive buffer is as small as the system allows,
/// so that replies it leaves unread soon hold up the relay's writes.
class NonReadingClient {
 public:
  explicit NonReadingClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int smallBuffer = 1;  // the system raises it to its minimum
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NonReadingClient() { ::close(fd_); }
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  /// Pipelines `request` over and over until the relay has taken nothing for
  /// `stall`, which means it has stopped reading: it is stuck writing a reply.
  /// False when the relay kept reading up to `limitBytes` or closed first.
  bool pipelineUntilStalled(const std::string& request, std::chrono::milliseconds stall, std::size_t limitBytes) {
    std::string batch;
    while (batch.size() < 64 * 1024) batch += request;
    std::size_t offset = 0;
    for (std::size_t sent = 0; sent < limitBytes;) {
      pollfd writable{fd_, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(stall.count()));
      if (ready == 0) return true;
      if (ready < 0 || (writable.revents & (POLLERR | POLLHUP)) != 0) return false;
      const ssize_t count = ::send(fd_, batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count < 0) return false;
      sent += static_cast<std::size_t>(count);
      offset = (offset + static_cast<std::size_t>(count)) % batch.size();
    }
    return false;
  }

  /// Reads what is buffered and what still comes; true when the connection
  /// ends (orderly or by a reset) within `timeout`.
  bool drainsToTheEndWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[65536];
    while (Clock::now() < deadline) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 100) < 0) return false;
      if (readable.revents == 0) continue;
      if (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(HttpHardening, ClientThatNeverReadsItsRepliesIsDisconnected) {
  // A read time-out far beyond the test: only the bound on writing a reply can end the connection.
  RunningRelay relay({}, "120s");
  NonReadingClient client(relay.port());
  ASSERT_TRUE(client.connected());
  // Each short request earns a reply about ten times its size (404 with a body).
  ASSERT_TRUE(client.pipelineUntilStalled("GET / HTTP/1.1\r\n\r\n", 1s, 256 * 1024 * 1024))
      << "the relay never stopped reading";
  const std::size_t whileHeld = openDescriptors(relay.process().pid());
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(relay.process().pid()) < whileHeld; }, 20s))
      << "the relay still holds the connection of a client that reads nothing";
  EXPECT_TRUE(client.drainsToTheEndWithin(10s));
}

/// `output` split at every line end a log reader would see: LF and CR alike.
std::vector<std::string> physicalLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  for (const char character : output) {
    if (character == '\n' || character == '\r') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(character);
    }
  }
  lines.push_back(line);
  return lines;
}

TEST(HttpHardening, TextFromClientsCannotForgeLogLines) {
  // A short creation timer: the relay core logs the group's ID as well.
  RunningRelay relay(R"(, "join_timeout": "1s")");
  const std::string header = "2024/01/01 00:00:00 Forged.cpp:1: ";
  // A body that is no token record.
  httpRequest(relay.port(), "POST", "/2024-01-01/tokens", "{\r\n" + header + "FORGED by a body\n\x1b[2K");
  // A token that no group has, in the path.
  httpRequest(relay.port(), "GET", "/2024-01-01/tokens/abc%0D%0AFORGED%20by%20a%20path");
  // A token record whose random part holds a line end (a JSON escape).
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(R"(abc\r\nFORGED by a token)"))
                .statusLine,
            "HTTP/1.1 200 OK");

  RelayProcess& process = relay.process();
  EXPECT_TRUE(process.waitForOutput(R"({\r\n)" + header + R"(FORGED by a body\n\x1b[2K)"));
  EXPECT_TRUE(process.waitForOutput(R"(: Group "abc\r\nFORGED by a path" doesn't exist, closing connection.)"));
  EXPECT_TRUE(process.waitForOutput(R"(Group "abc\r\nFORGED by a token" created.)"));
  EXPECT_TRUE(process.waitForOutput(R"(ERROR: No client joined "abc\r\nFORGED by a token", removing group.)"));
  EXPECT_TRUE(process.waitForOutput(R"(Group "abc\r\nFORGED by a token" removed.)"));
  for (const std::string& line : physicalLines(process.output())) {
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_NE(line.rfind(header, 0), 0u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST(HttpHardening, LongBodyIsLoggedInPart) {
  RunningRelay relay;
  const std::string body = "{" + std::string(4000, 'x');
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", body).statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(relay.process().waitForOutput(body.substr(0, 1024) + "[... 2977 more bytes]"));
  EXPECT_EQ(relay.process().output().find(body.substr(0, 1025)), std::string::npos);
}

// A token's random part is outside text as well: one that a log line could
// not show whole is refused, and a long token in a path is logged in part.
TEST(HttpHardening, LongTokensAreRefusedAndLoggedInPart) {
  RunningRelay relay(R"(, "join_timeout": "1s")");
  const HttpReply refused =
      httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(std::string(1000 * 1000, '\x7f')));
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused.body,
            "{\n  \"code\": \"invalid_value\",\n  \"message\": \"Token random is longer than 1024 bytes.\"\n}");
  EXPECT_TRUE(relay.process().waitForOutput("ERROR while adding group: Token random is longer than 1024 bytes."));

  const std::string longest(1024, 'r');
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(longest)).statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(relay.process().waitForOutput("Group \"" + longest + "\" removed."));

  httpRequest(relay.port(), "GET", "/2024-01-01/tokens/" + std::string(3000, 'p'));
  EXPECT_TRUE(
      relay.process().waitForOutput(": Group \"" + std::string(1024, 'p') + "[... 1976 more bytes]\" doesn't exist"));
  // Every line together stays far below what the clients sent.
  EXPECT_LT(relay.process().output().size(), 32u * 1024u);
}

}  // namespace
}  // namespace e2e
