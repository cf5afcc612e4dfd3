#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/NoticeThrottle.h"

namespace corvane {

/// A token bucket per client address for token posts: each address may post
/// `burst` tokens at once, and one more each 1/`rate` seconds after that.
///
/// One table serves every event loop: connections are spread over the loops
/// one by one, so a table per loop would see only a share of an address's
/// posts and let it post as many times more as there are loops. Its lock is
/// held for one look-up (and, once in a while, a sweep), never across a wait.
class TokenRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// A `rate` of 0 admits every post without a look.
  TokenRateLimiter(double rate, std::int64_t burst);

  struct Verdict {
    bool admitted = true;
    /// When refused: the seconds until the address may post again, rounded up.
    std::chrono::seconds retryAfter{0};
    /// When refused: the first refusal of the address in a second, the one to log.
    bool notice = false;
  };
  /// Counts a post of `address`, or refuses it when the address's bucket is empty.
  Verdict take(const boost::asio::ip::address& address, Clock::time_point now = Clock::now());

  /// The addresses whose buckets are not full; a full one is forgotten (a new
  /// bucket is full too) once in a while.
  [[nodiscard]] std::size_t trackedAddresses();

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  [[nodiscard]] double refilled(const Bucket& bucket, Clock::time_point now) const;
  void forgetFullBuckets(Clock::time_point now);

  const double rate_;
  const double burst_;
  std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, Bucket> buckets_;
  Clock::time_point lastSweep_{};
  NoticeThrottle notices_;
};

}  // namespace corvane
