#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/NoticeThrottle.h"

namespace corvane {

/// Counts each client address's connections that are not yet paired: those
/// the HTTP server serves (from the accept on) and parties waiting for their
/// partner. A `Mark` holds one connection's count until it is released.
///
/// One table serves every event loop: an address's connections are spread
/// over the loops as they come, and a waiting party moves to its group's
/// loop, so only a table that sees them all can count them. Its lock is held
/// for one look-up and never across a wait; with the limit off nothing is
/// counted and the lock is never taken.
class PendingConnections : public std::enable_shared_from_this<PendingConnections> {
 public:
  /// At most `maxPerAddress` pending connections per address; 0: no limit.
  explicit PendingConnections(std::int64_t maxPerAddress);

  /// One connection's place in its address's count, released when the mark
  /// ends: when the connection ends, or when its party pairs.
  class Mark {
   public:
    Mark() = default;
    Mark(Mark&& other) noexcept;
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { release(); }

    /// Whether the address has more pending connections than allowed, this one included.
    [[nodiscard]] bool overLimit() const;
    void release();

   private:
    friend class PendingConnections;
    Mark(std::shared_ptr<PendingConnections> table, const boost::asio::ip::address& address)
        : table_(std::move(table)), address_(address) {}

    /// Shared: a mark may outlive the server (the loops end after it).
    std::shared_ptr<PendingConnections> table_;
    boost::asio::ip::address address_;
  };

  /// Counts a new connection of `address`; an empty mark when there is no limit.
  Mark enter(const boost::asio::ip::address& address);

  /// For an address over the limit: true the first time in a second, for the one line to log.
  bool noticeDue(const boost::asio::ip::address& address) { return notices_.due(address); }

  /// The pending connections of `address` now.
  [[nodiscard]] std::int64_t count(const boost::asio::ip::address& address) const;
  /// The addresses with a pending connection.
  [[nodiscard]] std::size_t addresses() const;

 private:
  void leave(const boost::asio::ip::address& address);

  const std::int64_t maxPerAddress_;
  mutable std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, std::int64_t> counts_;
  NoticeThrottle notices_;
};

}  // namespace corvane
