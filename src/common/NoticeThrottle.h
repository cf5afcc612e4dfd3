#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace corvane {

/// Lets a line about one client address through at most once per interval: a
/// client held back by a limit keeps trying, and the log must not carry each
/// try. Safe to use from every event loop; its lock is held only for a look-up.
class NoticeThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NoticeThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  /// True when nothing was let through for `address` within the interval before `now`.
  bool due(const boost::asio::ip::address& address, Clock::time_point now = Clock::now());

 private:
  /// Drops addresses whose last notice is past the interval: they are due
  /// anyway, so the table only holds the addresses noticed lately.
  void forgetStale(Clock::time_point now);

  const Clock::duration interval_;
  std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, Clock::time_point> lastNotice_;
  Clock::time_point lastSweep_{};
};

}  // namespace corvane
