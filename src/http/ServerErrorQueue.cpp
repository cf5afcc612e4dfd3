/*
 * Hands an error from the task that failed to the one waiting in `take`, over a channel that
 * carries only the message text, so whatever else an `Error` holds doesn't reach the taker.
 */
#include "http/ServerErrorQueue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace asio = boost::asio;

struct ServerErrorQueue::Channel {
  // Capacity 0 makes a send complete only when a receiver takes the message.
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

ServerErrorQueue::ServerErrorQueue(const asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}

ServerErrorQueue::~ServerErrorQueue() = default;

asio::awaitable<void> ServerErrorQueue::put(Error error) {
  co_await channel_->channel.async_send(boost::system::error_code{}, error.message(),
                                        asio::as_tuple(asio::use_awaitable));
}

void ServerErrorQueue::report(Error error) {
  // The spawned task uses this queue until its message is taken, so the queue must outlive it.
  asio::co_spawn(channel_->channel.get_executor(), put(std::move(error)), asio::detached);
}

asio::awaitable<Error> ServerErrorQueue::take() {
  auto [ec, message] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // A failure of the channel itself comes back as an ordinary error.
  if (ec) {
    co_return Error::withMessage(ec.message());
  }
  co_return Error::withMessage(std::move(message));
}

}  // namespace corvane
