// Taking the PROXY header off a real loopback socket, and only the header.
#include "http/ProxyHeaderReader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>

#include "common/EndpointText.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string v2Header =
    "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C\xC0\x00\x02\x01\xC6\x33\x64\x02\xC7\x38\x01\xBB"s;  // 192.0.2.1:51000
const std::string v1Header = "PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\n";

/// A loopback connection: the relay's end, which the reader reads, and the proxy's.
struct LoopbackConnection {
  LoopbackConnection() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  std::future<Result<ProxyHeaderParser::Header>> startReading(std::chrono::milliseconds limit = 10s) {
    auto result = asio::co_spawn(context, ProxyHeaderReader::read(server, limit), asio::use_future);
    context.poll();  // runs the reader until it waits for the socket
    return result;
  }

  /// Runs the reader to its end, at most 10 seconds.
  Result<ProxyHeaderParser::Header> finish(std::future<Result<ProxyHeaderParser::Header>>& result) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(50ms);
    }
    if (result.wait_for(0s) != std::future_status::ready) {
      throw std::runtime_error("the reader did not end in time");
    }
    return result.get();
  }

  void send(const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }

  /// What the server's end still holds: `count` bytes, or fewer after 5 seconds.
  std::string receiveOnServer(std::size_t count) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{server.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::recv(server.native_handle(), chunk, std::min(sizeof chunk, count - received.size()), 0);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{context};
  tcp::socket server{context};
};

// The header comes in two pieces, the second with the client's first bytes
// behind it: the reader takes what it has seen of the header, waits, and
// leaves every byte after the header in the socket.
TEST(ProxyHeaderReader, TakesTheHeaderAndLeavesWhatFollows) {
  const std::string following = "\x16\x03\x01\x02\x00 and the rest of a client hello";
  for (const std::string& header : {v1Header, v2Header}) {
    SCOPED_TRACE(header.substr(0, 5));
    LoopbackConnection connection;
    connection.send(header.substr(0, 9));
    auto result = connection.startReading();
    connection.send(header.substr(9) + following);
    const auto [read, error] = connection.finish(result);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(read.length, header.size());
    ASSERT_TRUE(read.client);
    EXPECT_EQ(endpointText(*read.client), "192.0.2.1:51000");
    EXPECT_EQ(connection.receiveOnServer(following.size()), following);
  }
}

TEST(ProxyHeaderReader, SaysWhyThereIsNoHeader) {
  struct Case {
    const char* name;
    std::string sent;
    bool closes;
    std::string error;
  };
  const Case cases[] = {
      {"stream ends inside it", v2Header.substr(0, 20), true, "PROXY header truncated"},
      {"silent", "", false, "no PROXY header within 200ms"},
      {"stops inside it", v1Header.substr(0, 20), false, "PROXY header incomplete after 200ms"},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", false, "not a PROXY header"},
      {"stream ends at once", "", true, std::string(ErrEndedBeforeProxyHeader.message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackConnection connection;
    auto result = connection.startReading(200ms);
    if (!c.sent.empty()) {
      connection.send(c.sent);
    }
    if (c.closes) {
      connection.client.shutdown(tcp::socket::shutdown_send);
    }
    const auto [read, error] = connection.finish(result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), c.error);
  }
}

}  // namespace
}  // namespace corvane
