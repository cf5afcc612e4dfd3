/*
 * Gives one end of a connection the same read and write calls over plain TCP and TLS. A party
 * starts with connect or attach; startTls may then move the socket into a TLS stream, and from
 * then on a set tls_ sends the calls down the TLS path. Failed I/O comes back as an error code and
 * isn't thrown.
 */
#include "Party.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench {
namespace {
constexpr auto token = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<error_code> Party::connect(const tcp::endpoint& endpoint) {
  auto [error] = co_await socket_.async_connect(endpoint, token);
  // Turns off Nagle's algorithm, which could hold back small messages and distort latency. A
  // failure here counts as a failed connect.
  if (!error) socket_.set_option(tcp::no_delay(true), error);
  co_return error;
}

// Needs a connected socket. It moves into the stream before the handshake, so socket_ must not be
// used for I/O afterwards.
asio::awaitable<error_code> Party::startTls(asio::ssl::context& tls) {
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), tls);
  auto [error] = co_await tls_->async_handshake(asio::ssl::stream_base::client, token);
  co_return error;
}

// Takes over an already connected socket and leaves tls_ alone.
void Party::attach(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket_ = std::move(socket);
}

// May return fewer bytes than the buffer holds; readExactly is the call that continues until it is
// full.
asio::awaitable<IoResult> Party::readSome(asio::mutable_buffer buffer) {
  if (tls_) co_return co_await tls_->async_read_some(buffer, token);
  co_return co_await socket_.async_read_some(buffer, token);
}

asio::awaitable<IoResult> Party::writeSome(asio::const_buffer buffer) {
  if (tls_) co_return co_await tls_->async_write_some(buffer, token);
  co_return co_await socket_.async_write_some(buffer, token);
}

// A peer that closes before the buffer is full yields an end-of-stream error, never a short
// success.
asio::awaitable<error_code> Party::readExactly(asio::mutable_buffer buffer) {
  if (tls_) {
    auto [error, size] = co_await asio::async_read(*tls_, buffer, token);
    co_return error;
  }
  auto [error, size] = co_await asio::async_read(socket_, buffer, token);
  co_return error;
}

asio::awaitable<error_code> Party::writeAll(asio::const_buffer buffer) {
  if (tls_) {
    auto [error, size] = co_await asio::async_write(*tls_, buffer, token);
    co_return error;
  }
  auto [error, size] = co_await asio::async_write(socket_, buffer, token);
  co_return error;
}

// Errors are dropped, so callers can't rely on the mark being in force.
void Party::setReceiveLowWater(int bytes) {
  error_code ignored;
  lowest().set_option(asio::socket_base::receive_low_watermark(bytes), ignored);
}

// Pending operations complete with an error, which is how a deadline frees a stuck coroutine. No
// TLS closing message is sent.
void Party::close() {
  error_code ignored;
  lowest().close(ignored);
}

}  // namespace bench
