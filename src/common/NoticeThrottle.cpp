/*
 * Looks up, sweeps and updates one table of last notice times under a single lock, so concurrent
 * callers decide in turn.
 */
#include "common/NoticeThrottle.h"

#include <algorithm>

namespace corvane {

bool NoticeThrottle::due(const boost::asio::ip::address& address, Clock::time_point now) {
  const std::scoped_lock lock(mutex_);
  forgetStale(now);
  const auto [entry, fresh] = lastNotice_.try_emplace(address, now);
  if (fresh) {
    return true;
  }
  if (now - entry->second < interval_) {
    return false;
  }
  // Refused tries leave this time unchanged, so steady retrying cannot postpone the next notice.
  entry->second = now;
  return true;
}

void NoticeThrottle::forgetStale(Clock::time_point now) {
  if (now - lastSweep_ < interval_) {
    return;
  }
  lastSweep_ = now;
  std::erase_if(lastNotice_, [&](const auto& entry) { return now - entry.second >= interval_; });
}

}  // namespace corvane
