#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane {

/// Lets the relay stop accepting for a while without closing its listening
/// socket: connections that come meanwhile wait in its backlog, and are
/// accepted when accepting resumes (or by the program a reload hands the
/// socket to). Everything here runs on the loop the listener runs on.
class AcceptGate {
 public:
  explicit AcceptGate(boost::asio::io_context& loop);

  /// The listener tells the acceptor it accepts on, once it is open, and that it is gone.
  void attach(boost::asio::ip::tcp::acceptor& acceptor) { acceptor_ = &acceptor; }
  void detach() { acceptor_ = nullptr; }
  /// The listening socket's descriptor; -1 when there is none.
  [[nodiscard]] int nativeHandle() const;

  /// Stops accepting; returns once the accept loop has parked (or after a second,
  /// should it be busy elsewhere: it parks before its next accept).
  boost::asio::awaitable<void> pause();
  void resume();
  /// Closes this process's copy of the listening socket, which another
  /// process listens on now; accepting stays paused for good.
  void closeListener();

  [[nodiscard]] bool paused() const { return paused_; }
  /// The accept loop waits here while accepting is paused.
  boost::asio::awaitable<void> waitWhilePaused();

 private:
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  boost::asio::steady_timer resumed_;
  bool paused_ = false;
  bool parked_ = false;
};

}  // namespace corvane
