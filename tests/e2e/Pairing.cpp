/*
 * Builds the usual starting point of the pairing tests and measures a relay from outside. makePair
 * posts a token record, then joins two parties one after the other and takes their sync packets.
 * The remaining helpers make repeatable test data and read the relay's log text and its /proc
 * entry.
 */
#include "Pairing.h"

#include "RunningRelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <regex>

namespace e2e {

// `random` goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string tokenRecord(const std::string& random, int callerType, int hostType) {
  return R"({"token": {"id": "t1", "random": ")" + random + R"(", "created_at": 1700000000},
            "caller_subscription": {"type": )" + std::to_string(callerType) + R"(, "name": "c"},
            "host_subscription": {"type": )" + std::to_string(hostType) + R"(, "features": {"hevc": true}}})";
}

Connection joinParty(int port, const std::string& random, const std::string& version) {
  auto connection = Connection::open(port);
  EXPECT_TRUE(connection);
  connection->send("GET /" + version + "/tokens/" + random + " HTTP/1.1\r\nHost: relay\r\n\r\n");
  return std::move(*connection);
}

Pair makePair(RunningRelay& relay, const std::string& random) {
  EXPECT_EQ(httpRequest(relay.port(), "POST", "/2024-01-01/tokens", tokenRecord(random)).statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), random);
  // The second party connects only after this line, so `first` and `second` match the roles the
  // relay gives them.
  EXPECT_TRUE(relay.process().waitForOutput("First client joined to \"" + random + "\""));
  Connection second = joinParty(relay.port(), random);
  // Taking the 7 bytes here means a test's next read starts with relayed data.
  EXPECT_EQ(first.receiveExactly(7), syncPacket);
  EXPECT_EQ(second.receiveExactly(7), syncPacket);
  return {std::move(first), std::move(second)};
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Keeps the low byte of each number; the same seed repeats the same bytes.
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::size_t openDescriptors(int pid) {
  std::error_code ec;
  std::size_t count = 0;
  // If the directory cannot be opened, `ec` ends the loop and the count is 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

std::uint64_t sampledBytes(const std::string& output) {
  static const std::regex statusLine(R"(: \[(\d+)\] \| Free:)");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), statusLine), end; it != end; ++it) {
    // Samples of [10] and [5] add up to 15.
    sum += std::stoull((*it)[1].str());
  }
  return sum;
}

std::string relayName(const Connection& connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
  // The local end of the test's socket is the peer the relay sees.
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace e2e
