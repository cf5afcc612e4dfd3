#include "relay/RelaySocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace corvane::RelaySocket {

namespace asio = boost::asio;
using asio::ip::tcp;

void limitUnacknowledgedTime(tcp::socket& socket) {
#ifdef TCP_USER_TIMEOUT
  const unsigned milliseconds = std::chrono::milliseconds(unacknowledgedLimit).count();
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#endif
}

asio::awaitable<void> discardInput(tcp::socket& socket) {
  // Shared by every connection of the thread: what lands here is never looked at.
  thread_local std::array<char, 16 * 1024> sink;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);  // the reads below must never stall the loop
  while (!ec) {
    std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    while (!ec) {
      const std::size_t count = socket.read_some(asio::buffer(sink), ec);
      if (!ec && count == 0) {
        co_return;
      }
    }
    if (ec == asio::error::would_block) {
      ec.clear();
    }
  }
}

}  // namespace corvane::RelaySocket
