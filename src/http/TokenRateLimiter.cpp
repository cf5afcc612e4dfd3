#include "http/TokenRateLimiter.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

/// How often buckets that filled up again are dropped. The table then holds
/// the addresses that posted within the time a bucket takes to fill, and
/// this much more; a sweep costs one pass over it.
constexpr auto sweepInterval = std::chrono::seconds(10);
constexpr double maxRetryAfterSeconds = 24 * 60 * 60;

}  // namespace

TokenRateLimiter::TokenRateLimiter(double rate, std::int64_t burst)
    : rate_(rate), burst_(static_cast<double>(std::max<std::int64_t>(burst, 1))) {}

TokenRateLimiter::Verdict TokenRateLimiter::take(const boost::asio::ip::address& address, Clock::time_point now) {
  if (rate_ <= 0) {
    return {};
  }
  const std::scoped_lock lock(mutex_);
  forgetFullBuckets(now);
  Bucket& bucket = buckets_.try_emplace(address, Bucket{burst_, now}).first->second;
  bucket.tokens = refilled(bucket, now);
  bucket.updated = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return {};
  }
  // A rate so small that the wait overflows a count of seconds says "a day": the client asks again then.
  const double wait = std::min(std::ceil((1 - bucket.tokens) / rate_), maxRetryAfterSeconds);
  return {.admitted = false,
          .retryAfter = std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(wait))),
          .notice = notices_.due(address, now)};
}

std::size_t TokenRateLimiter::trackedAddresses() {
  const std::scoped_lock lock(mutex_);
  return buckets_.size();
}

double TokenRateLimiter::refilled(const Bucket& bucket, Clock::time_point now) const {
  const std::chrono::duration<double> idle = now - bucket.updated;
  return std::min(burst_, bucket.tokens + std::max(0.0, idle.count()) * rate_);
}

void TokenRateLimiter::forgetFullBuckets(Clock::time_point now) {
  if (now - lastSweep_ < sweepInterval) {
    return;
  }
  lastSweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= burst_; });
}

}  // namespace corvane
