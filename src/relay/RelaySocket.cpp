#include "relay/RelaySocket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace corvane::RelaySocket {

namespace asio = boost::asio;
using asio::ip::tcp;

#ifdef _WIN32
namespace {
// Windows' TCP_MAXRT (seconds), which MinGW's headers lack: the same bound on
// unacknowledged data as Linux's TCP_USER_TIMEOUT.
constexpr int tcpMaxRetransmissionTime = 5;
}  // namespace
#endif

void limitUnacknowledgedTime(tcp::socket& socket) {
#if defined(TCP_USER_TIMEOUT)
  const unsigned milliseconds = std::chrono::milliseconds(unacknowledgedLimit).count();
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#elif defined(_WIN32)
  const DWORD seconds = static_cast<DWORD>(unacknowledgedLimit.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, tcpMaxRetransmissionTime, reinterpret_cast<const char*>(&seconds),
               sizeof seconds);
#endif
}

#ifdef _WIN32

// Windows sockets complete reads rather than report readiness, so the input
// is read as it comes. Several pending reads may fill the shared sink at once:
// what lands there is never looked at.
asio::awaitable<void> discardInput(tcp::socket& socket) {
  thread_local std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [ec, count] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec || count == 0) {
      co_return;
    }
  }
}

#else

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

#endif

}  // namespace corvane::RelaySocket
