#include "http/AcceptGate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace corvane {

namespace asio = boost::asio;

AcceptGate::AcceptGate(asio::io_context& loop) : resumed_(loop, asio::steady_timer::time_point::max()) {}

void AcceptGate::attach(asio::ip::tcp::acceptor& acceptor, ListenerRole role) {
  attached_.push_back({&acceptor, role});
}

void AcceptGate::detach(asio::ip::tcp::acceptor& acceptor) {
  std::erase_if(attached_, [&acceptor](const Attached& entry) { return entry.acceptor == &acceptor; });
}

ListenerDescriptors AcceptGate::listening() const {
  ListenerDescriptors descriptors;
  for (const Attached& entry : attached_) {
    if (!entry.acceptor->is_open()) {
      continue;
    }
    const int descriptor = static_cast<int>(entry.acceptor->native_handle());
    if (entry.role == ListenerRole::Metrics) {
      descriptors.metrics = descriptor;
    } else {
      descriptors.relay.push_back(descriptor);
    }
  }
  return descriptors;
}

asio::awaitable<void> AcceptGate::pause() {
  paused_ = true;
  for (const Attached& entry : attached_) {
    boost::system::error_code ignored;
    entry.acceptor->cancel(ignored);  // the pending accept ends; the socket keeps listening
  }
  constexpr auto lookEvery = std::chrono::milliseconds(5);
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  asio::steady_timer look(resumed_.get_executor());
  while (parked_ < attached_.size() && std::chrono::steady_clock::now() < giveUpAt) {
    look.expires_after(lookEvery);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void AcceptGate::resume() {
  paused_ = false;
  resumed_.cancel();
}

void AcceptGate::closeListeners() {
  paused_ = true;
  for (const Attached& entry : attached_) {
    boost::system::error_code ignored;
    entry.acceptor->close(ignored);  // a close, not a shutdown: the socket listens on elsewhere
  }
}

asio::awaitable<void> AcceptGate::waitWhilePaused() {
  ++parked_;
  // The timer's expiry stays at "never": setting it would cancel the other
  // loops' waits on it, and only `resume` is to end them.
  while (paused_) {
    co_await resumed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  --parked_;
}

}  // namespace corvane
