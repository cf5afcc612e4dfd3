#include "http/AcceptGate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvane {

namespace asio = boost::asio;

AcceptGate::AcceptGate(asio::io_context& loop) : resumed_(loop, asio::steady_timer::time_point::max()) {}

int AcceptGate::nativeHandle() const {
  return acceptor_ != nullptr && acceptor_->is_open() ? static_cast<int>(acceptor_->native_handle()) : -1;
}

asio::awaitable<void> AcceptGate::pause() {
  paused_ = true;
  if (acceptor_ == nullptr) {
    co_return;
  }
  boost::system::error_code ignored;
  acceptor_->cancel(ignored);  // the pending accept ends; the socket keeps listening
  constexpr auto lookEvery = std::chrono::milliseconds(5);
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  asio::steady_timer look(resumed_.get_executor());
  while (!parked_ && acceptor_ != nullptr && std::chrono::steady_clock::now() < giveUpAt) {
    look.expires_after(lookEvery);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void AcceptGate::resume() {
  paused_ = false;
  resumed_.cancel();
}

void AcceptGate::closeListener() {
  paused_ = true;
  if (acceptor_ != nullptr) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);  // a close, not a shutdown: the socket listens on elsewhere
  }
}

asio::awaitable<void> AcceptGate::waitWhilePaused() {
  while (paused_) {
    parked_ = true;
    resumed_.expires_at(asio::steady_timer::time_point::max());
    co_await resumed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  parked_ = false;
}

}  // namespace corvane
