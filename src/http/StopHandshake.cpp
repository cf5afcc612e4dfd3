/*
 * Passes empty signals through a single channel used in both directions, so the two sides must
 * call in opposite order: one sends then receives, the other receives then sends.
 */
#include "http/StopHandshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

struct StopHandshake::Channel {
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

StopHandshake::StopHandshake(const asio::any_io_executor& executor) : channel_(std::make_unique<Channel>(executor)) {}

StopHandshake::~StopHandshake() = default;

asio::awaitable<void> StopHandshake::send() {
  // `as_tuple` turns a channel error into a result, dropped here, so a cancelled wait returns just
  // like a completed one.
  co_await channel_->channel.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> StopHandshake::receive() {
  co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace corvane
