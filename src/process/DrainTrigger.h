#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string_view>

namespace corvane {

/// What asks the relay to drain. On POSIX systems it is SIGUSR1. Windows has
/// no such signal: there it is a named manual-reset event,
/// "Local\corvane-relay-drain-<process id>", which whoever started the relay
/// (its service host) opens by the relay's process id and sets.
class DrainTrigger {
 public:
  /// Subscribes at once, so a request made from now on is kept until `requested`
  /// is awaited.
  explicit DrainTrigger(boost::asio::io_context& loop);
  ~DrainTrigger();
  DrainTrigger(const DrainTrigger&) = delete;
  DrainTrigger& operator=(const DrainTrigger&) = delete;

  /// True once a drain has been asked for; false if the wait ended otherwise
  /// (cancelled, or no trigger could be set up here).
  boost::asio::awaitable<bool> requested();

  /// The line the relay logs when a drain has been asked for.
  static std::string_view requestLine();

 private:
  class Waiter;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace corvane
