#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http/ListenerDescriptors.h"
#include "http/ListenerRole.h"

namespace corvane {

/// Lets the relay stop accepting for a while without closing its listening
/// sockets: connections that come meanwhile wait in their backlogs, and are
/// accepted when accepting resumes (or by the program a reload hands the
/// sockets to). One gate covers every listener: the relay's port on each
/// address and the metrics port.
///
/// A listening socket may be accepted on by several loops, each through an
/// acceptor of its own (a copy of the socket's descriptor), each acceptor
/// served by one accept loop on the acceptor's loop. Pausing, resuming and
/// closing come from the server's executor and reach each acceptor on its
/// own loop; attaching and detaching may come from any loop.
class AcceptGate : public std::enable_shared_from_this<AcceptGate> {
 public:
  /// The listener tells the acceptor it accepts on, once it is open, and that
  /// it is gone. `handedOver`: the listening socket itself, which `listening`
  /// names; false for a loop's copy of it.
  /// `acceptLoop`: where the acceptor's accept loop runs (on Windows a strand
  /// of the one loop, which several threads run), and so where the gate
  /// reaches the acceptor.
  void attach(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& acceptLoop,
              ListenerRole role, bool handedOver = true);
  void detach(boost::asio::ip::tcp::acceptor& acceptor);
  /// The descriptors of the listening sockets still open, by what they serve.
  /// On the loop of the acceptors that are handed over (the primary one).
  [[nodiscard]] ListenerDescriptors listening() const;

  /// Stops accepting; returns once every accept loop has parked (or after a
  /// second, should one be busy elsewhere: it parks before its next accept).
  boost::asio::awaitable<void> pause();
  void resume();
  /// Closes this process's copies of the listening sockets, which another
  /// process listens on now; accepting stays paused for good.
  void closeListeners();

  [[nodiscard]] bool paused() const { return paused_.load(std::memory_order_acquire); }
  /// The accept loop of `acceptor` waits here, where it runs, while accepting is paused.
  boost::asio::awaitable<void> waitWhilePaused(boost::asio::ip::tcp::acceptor& acceptor);

 private:
  struct Attached {
    boost::asio::ip::tcp::acceptor* acceptor;
    boost::asio::any_io_executor acceptLoop;
    ListenerRole role;
    bool handedOver;
    /// The timer its accept loop waits on while parked; null otherwise.
    boost::asio::steady_timer* resumed = nullptr;
  };
  /// Runs `action` where the accept loop of each acceptor attached now runs,
  /// on the entry if it is still attached by then (its accept loop ends there too).
  template <class Action>
  void onEachLoop(Action action);
  Attached* find(const boost::asio::ip::tcp::acceptor* acceptor);
  [[nodiscard]] std::size_t attachedCount() const;

  mutable std::mutex mutex_;
  std::vector<Attached> attached_;
  std::atomic<bool> paused_{false};
  /// Accept loops waiting in `waitWhilePaused`.
  std::atomic<std::size_t> parked_{0};
};

}  // namespace corvane
