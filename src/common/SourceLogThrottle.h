#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace corvane {

/// Keeps a line about what one source address did to at most one per
/// interval, so a scanner cannot fill the journal, and counts the lines it
/// holds back so the next line that passes can tell how many there were.
/// It remembers a bounded number of sources: when that many were seen within
/// the last interval, a new source's lines are held back, uncounted, until
/// the older ones go quiet. Used by one task (or thread) at a time.
class SourceLogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  SourceLogThrottle(Clock::duration interval, std::size_t maxSources);

  /// Nothing when the line for `source` at `now` is held back; else how many
  /// of its lines were held back since its last one that passed.
  std::optional<std::uint64_t> pass(const boost::asio::ip::address& source, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point lastLine;
    std::uint64_t heldBack = 0;
  };

  void forgetQuietSources(Clock::time_point now);

  Clock::duration interval_;
  std::size_t maxSources_;
  std::map<boost::asio::ip::address, Seen> sources_;
};

}  // namespace corvane
