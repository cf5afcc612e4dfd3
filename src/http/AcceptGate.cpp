/*
 * Controls accepting through one atomic flag and actions posted to the loop of each attached
 * acceptor. A coroutine that enters `waitWhilePaused` while the flag is set parks there: it puts a
 * timer in its acceptor's entry and raises a counter. `pause` watches that counter, and `resume`
 * cancels the timers. The mutex guards the entries, which posted actions look up afresh because an
 * acceptor may have been detached meanwhile.
 */
#include "http/AcceptGate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

void AcceptGate::attach(tcp::acceptor& acceptor, const asio::any_io_executor& acceptLoop, ListenerRole role,
                        bool handedOver) {
  std::lock_guard lock(mutex_);
  attached_.push_back({&acceptor, acceptLoop, role, handedOver});
}

void AcceptGate::detach(tcp::acceptor& acceptor) {
  std::lock_guard lock(mutex_);
  std::erase_if(attached_, [&acceptor](const Attached& entry) { return entry.acceptor == &acceptor; });
}

ListenerDescriptors AcceptGate::listening() const {
  ListenerDescriptors descriptors;
  std::lock_guard lock(mutex_);
  for (const Attached& entry : attached_) {
    if (!entry.handedOver || !entry.acceptor->is_open()) {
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

// Call with `mutex_` held, and drop the pointer before unlocking: attaching or detaching can move
// the entries.
AcceptGate::Attached* AcceptGate::find(const tcp::acceptor* acceptor) {
  const auto entry = std::ranges::find(attached_, acceptor, &Attached::acceptor);
  return entry == attached_.end() ? nullptr : &*entry;
}

std::size_t AcceptGate::attachedCount() const {
  std::lock_guard lock(mutex_);
  return attached_.size();
}

template <class Action>
void AcceptGate::onEachLoop(Action action) {
  std::lock_guard lock(mutex_);
  for (const Attached& entry : attached_) {
    // `post` never runs the handler inline, so its own locking of `mutex_` cannot deadlock with
    // the lock held here. The shared pointer keeps the gate alive until the handler has run.
    asio::post(entry.acceptLoop, [gate = shared_from_this(), acceptor = entry.acceptor, action] {
      std::lock_guard entryLock(gate->mutex_);
      if (Attached* still = gate->find(acceptor)) {
        action(*still);
      }
    });
  }
}

asio::awaitable<void> AcceptGate::pause() {
  // Set before the cancels are posted, so an accept loop woken by one already finds the flag up.
  paused_.store(true, std::memory_order_release);
  onEachLoop([](Attached& entry) {
    boost::system::error_code ignored;
    entry.acceptor->cancel(ignored);  // the pending accept ends; the socket keeps listening
  });
  constexpr auto lookEvery = std::chrono::milliseconds(5);
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  asio::steady_timer look(co_await asio::this_coro::executor);
  // The attached count is read anew each round, so an acceptor detached meanwhile is no longer
  // waited for.
  while (parked_.load(std::memory_order_acquire) < attachedCount() && std::chrono::steady_clock::now() < giveUpAt) {
    look.expires_after(lookEvery);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void AcceptGate::resume() {
  // Cleared before the timers are cancelled; a woken waiter checks the flag again and would
  // otherwise go back to waiting.
  paused_.store(false, std::memory_order_release);
  onEachLoop([](Attached& entry) {
    if (entry.resumed != nullptr) {
      entry.resumed->cancel();
    }
  });
}

void AcceptGate::closeListeners() {
  paused_.store(true, std::memory_order_release);
  onEachLoop([](Attached& entry) {
    boost::system::error_code ignored;
    entry.acceptor->close(ignored);  // a close, not a shutdown: the socket listens on elsewhere
  });
}

asio::awaitable<void> AcceptGate::waitWhilePaused(tcp::acceptor& acceptor) {
  // The timer's expiry stays at "never": only `resume` ends the wait, on this loop.
  asio::steady_timer resumed(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Registered and unregistered on this loop, where `resume` looks for it:
  // it never finds a timer that is gone.
  struct Registration {
    AcceptGate& gate;
    tcp::acceptor& acceptor;
    asio::steady_timer& timer;
    Registration(AcceptGate& g, tcp::acceptor& a, asio::steady_timer& t) : gate(g), acceptor(a), timer(t) {
      set(&timer);
      // Raised only after the timer is registered, so a waiter that `pause` has counted can
      // already be reached by `resume`.
      gate.parked_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Registration() {
      gate.parked_.fetch_sub(1, std::memory_order_acq_rel);
      set(nullptr);
    }
    void set(asio::steady_timer* value) {
      std::lock_guard lock(gate.mutex_);
      if (Attached* entry = gate.find(&acceptor)) {
        entry->resumed = value;
      }
    }
  } registration(*this, acceptor, resumed);
  // The flag decides, not the result of the wait: if a new pause follows a resume before this
  // coroutine runs, it waits again on the same timer, whose expiry a cancel leaves unchanged.
  while (paused()) {
    co_await resumed.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace corvane
