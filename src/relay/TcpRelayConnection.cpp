/*
 * Carries relayed bytes over a plain TCP socket that it owns. Reads outside Windows return at
 * once, while writes suspend the coroutine until all is sent or one fails. A connection ends
 * either abruptly through `close` or in order through `finish`, which itself ends in `close`.
 */
#include "relay/TcpRelayConnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/EndpointText.h"
#include "relay/RelaySocket.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

// The address text is taken from `socket_`, since the parameter has been moved from by then.
TcpRelayConnection::TcpRelayConnection(tcp::socket socket)
    : socket_(std::move(socket)), remoteAddress_(remoteEndpointText(socket_)) {
#ifndef _WIN32
  boost::system::error_code ignored;  // a blocking socket would only stall its own loop's reads
  socket_.non_blocking(true, ignored);
#endif
  RelaySocket::limitUnacknowledgedTime(socket_);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> TcpRelayConnection::readSome(
    std::span<char> buffer) {
#ifdef _WIN32
  auto [ec, count] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, count};
#else
  boost::system::error_code ec;
  // This never suspends: with nothing to read, `ec` is `would_block`, and the caller has to wait
  // for input before it tries again.
  const std::size_t count = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  co_return std::pair{ec, count};
#endif
}

asio::awaitable<boost::system::error_code> TcpRelayConnection::writeAll(std::span<const char> bytes) {
  // `async_write` repeats partial writes itself, so `count` adds nothing on success; after an
  // error, part of `bytes` may already have been sent.
  auto [ec, count] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void TcpRelayConnection::close() {
  boost::system::error_code ignored;  // closing is best effort everywhere
  socket_.close(ignored);
}

void TcpRelayConnection::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<void> TcpRelayConnection::finish(bool inputEnded) {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);  // the end of the stream follows every queued byte
  if (!inputEnded) {
    // This lasts until the peer ends its stream or the socket fails; a `close` from elsewhere
    // makes the wait fail, and the second close below is harmless.
    co_await RelaySocket::discardInput(socket_);
  }
  close();
}

}  // namespace corvane
