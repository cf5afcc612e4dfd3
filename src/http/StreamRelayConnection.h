#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "common/EndpointText.h"
#include "relay/RelayConnection.h"
#include "relay/RelaySocket.h"

namespace corvane {

/// A taken-over TLS connection carrying relayed bytes: they are decrypted on
/// reading and encrypted on writing, so they pass through a buffer. Finishing
/// sends the closing alert; closing closes the socket itself.
///
/// The stream stays on the loop that accepted it (its TLS state cannot move);
/// its group drives it from the group's loop, and the socket's readiness is
/// handed over between the two loops.
template <class Stream>
class StreamRelayConnection final : public RelayConnection {
 public:
  explicit StreamRelayConnection(Stream stream)
      : stream_(std::move(stream)),
        remoteAddress_(remoteEndpointText(boost::beast::get_lowest_layer(stream_).socket())) {
    RelaySocket::limitUnacknowledgedTime(boost::beast::get_lowest_layer(stream_).socket());
  }

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(std::span<char> buffer) override {
    auto [ec, count] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair{ec, count};
  }

  boost::asio::awaitable<boost::system::error_code> writeAll(std::span<const char> bytes) override {
    auto [ec, count] = co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  void close() override {
    boost::system::error_code ignored;  // closing is best effort everywhere
    boost::beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void cancel() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }

  boost::asio::awaitable<void> finish(bool inputEnded) override {
    // The closing alert goes out first; the shutdown then waits for the
    // peer's, which a peer that just drops the connection never sends.
    co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    if (!inputEnded) {
      co_await RelaySocket::discardInput(socket);
    }
    close();
  }

  [[nodiscard]] const std::string& remoteAddress() const override { return remoteAddress_; }

 private:
  Stream stream_;
  std::string remoteAddress_;
};

}  // namespace corvane
