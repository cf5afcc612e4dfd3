// What a connection accepted by the relay's listeners carries: the options
// are set once on the listening socket, and every connection must still have
// them, however it was accepted.
#include "http/ListeningSocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int optionOf(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &length), 0) << name;
  return value;
}

TEST(ListeningSocket, AcceptedConnectionsCarryTheConnectionOptions) {
  struct Option {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const std::vector<Option> options{
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 60000},
  };
  asio::io_context context;
  tcp::acceptor acceptor(context);
  ASSERT_FALSE(ListeningSocket::open(acceptor, asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  ListeningSocket::configureAccepted(accepted);  // as the listener does after every accept
  for (const Option& option : options) {
    EXPECT_EQ(optionOf(accepted, option.level, option.option), option.expected) << option.name;
  }
}

}  // namespace
}  // namespace corvane
