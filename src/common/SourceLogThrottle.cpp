/*
 * Decides for each source whether its line passes, from the time of the last line that passed and
 * a count of those held since. Quiet sources are swept out only when a new one finds the table
 * full.
 */
#include "common/SourceLogThrottle.h"

#include <iterator>
#include <utility>

namespace corvane {

SourceLogThrottle::SourceLogThrottle(Clock::duration interval, std::size_t maxSources)
    : interval_(interval), maxSources_(maxSources) {}

std::optional<std::uint64_t> SourceLogThrottle::pass(const boost::asio::ip::address& source, Clock::time_point now) {
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= maxSources_) {
      forgetQuietSources(now);
    }
    if (sources_.size() >= maxSources_) {
      return std::nullopt;
    }
    sources_.emplace(source, Seen{now, 0});
    return 0;
  }
  Seen& seen = found->second;
  // With an interval of 10 s, lines at 0, 3, 7 and 12 s yield 0, nothing, nothing and 2.
  if (now - seen.lastLine < interval_) {
    ++seen.heldBack;
    return std::nullopt;
  }
  seen.lastLine = now;
  return std::exchange(seen.heldBack, 0);
}

/// A source quiet for an interval would pass anyway; what it had held back
/// is lost with it.
void SourceLogThrottle::forgetQuietSources(Clock::time_point now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    it = now - it->second.lastLine >= interval_ ? sources_.erase(it) : std::next(it);
  }
}

}  // namespace corvane
