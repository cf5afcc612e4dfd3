#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <vector>

#include "http/ListenerDescriptors.h"
#include "http/ListenerRole.h"

namespace corvane {

/// Lets the relay stop accepting for a while without closing its listening
/// sockets: connections that come meanwhile wait in their backlogs, and are
/// accepted when accepting resumes (or by the program a reload hands the
/// sockets to). One gate covers every listener: the relay's port on each
/// address and the metrics port. Everything here runs on the loop the
/// listeners run on.
class AcceptGate {
 public:
  explicit AcceptGate(boost::asio::io_context& loop);

  /// The listener tells the acceptor it accepts on, once it is open, and that it is gone.
  void attach(boost::asio::ip::tcp::acceptor& acceptor, ListenerRole role);
  void detach(boost::asio::ip::tcp::acceptor& acceptor);
  /// The descriptors of the listening sockets still open, by what they serve.
  [[nodiscard]] ListenerDescriptors listening() const;

  /// Stops accepting; returns once every accept loop has parked (or after a
  /// second, should one be busy elsewhere: it parks before its next accept).
  boost::asio::awaitable<void> pause();
  void resume();
  /// Closes this process's copies of the listening sockets, which another
  /// process listens on now; accepting stays paused for good.
  void closeListeners();

  [[nodiscard]] bool paused() const { return paused_; }
  /// The accept loops wait here while accepting is paused.
  boost::asio::awaitable<void> waitWhilePaused();

 private:
  struct Attached {
    boost::asio::ip::tcp::acceptor* acceptor;
    ListenerRole role;
  };

  std::vector<Attached> attached_;
  boost::asio::steady_timer resumed_;
  bool paused_ = false;
  /// Accept loops waiting in `waitWhilePaused`.
  std::size_t parked_ = 0;
};

}  // namespace corvane
