#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "relay/RelayCounters.h"

namespace corvane {

class EventLoopPool;

/// What the relay counts, as plain numbers: one loop's, or all loops' summed.
/// The gauges say how things are now; the counters what has happened.
struct RelayTotals {
  std::int64_t pairsActive = 0;
  std::int64_t partiesWaiting = 0;
  RelayCounters counters;

  RelayTotals& operator+=(const RelayTotals& other);
};

/// The counts of one event loop; a scrape reads every loop's and sums them.
/// On Linux only that loop's thread adds to them, so no two cores ever share
/// a counter. On Windows every thread runs the one loop and adds to the same
/// counters: each add is an atomic read-modify-write, so none is lost.
/// Events are counted, never chunks: a pair adds its bytes once a second.
class LoopCounters final : public boost::asio::execution_context::service {
 public:
  using key_type = LoopCounters;
  static boost::asio::execution_context::id id;

  explicit LoopCounters(boost::asio::execution_context& context);

  /// The counters of the loop that `executor` runs on.
  static LoopCounters& of(const boost::asio::any_io_executor& executor);
  static LoopCounters& of(boost::asio::execution_context& context);

  void addActivePairs(std::int64_t change) { add(pairsActive_, change); }
  void addWaitingParties(std::int64_t change) { add(partiesWaiting_, change); }
  void pairStarted() { add(pairs_, 1); }
  void pairEnded(EndReason reason) { add(pairEnds_[static_cast<std::size_t>(reason)], 1); }
  void relayed(std::uint64_t bytes) { add(relayedBytes_, bytes); }
  void groupRefused(GroupClass groupClass, GroupRefusal reason) {
    add(groupsRefused_[static_cast<std::size_t>(groupClass)][static_cast<std::size_t>(reason)], 1);
  }
  void joinRefused(JoinRefusal reason) { add(joinsRefused_[static_cast<std::size_t>(reason)], 1); }
  void tlsHandshakeFailed() { add(tlsHandshakeFailures_, 1); }
  void acceptFailed() { add(acceptErrors_, 1); }
  void limited(AddressLimit limit) { add(limited_[static_cast<std::size_t>(limit)], 1); }
  /// Adds what the program before a reload had counted, so that the counters
  /// go on from there. Before the loops run.
  void carryOver(const RelayCounters& counters);

  /// A consistent enough copy for a scrape: each number is exact, read at
  /// about the same moment.
  [[nodiscard]] RelayTotals totals() const;
  /// Every loop's totals, summed.
  static RelayTotals sum(EventLoopPool& loops);

 private:
  template <class T>
  static void add(std::atomic<T>& counter, std::type_identity_t<T> change) {
    counter.fetch_add(change, std::memory_order_relaxed);
  }
  void shutdown() override {}

  std::atomic<std::int64_t> pairsActive_{0};
  std::atomic<std::int64_t> partiesWaiting_{0};
  std::atomic<std::uint64_t> pairs_{0};
  std::array<std::atomic<std::uint64_t>, endReasonCount> pairEnds_{};
  std::atomic<std::uint64_t> relayedBytes_{0};
  std::array<std::array<std::atomic<std::uint64_t>, groupRefusalCount>, groupClassCount> groupsRefused_{};
  std::array<std::atomic<std::uint64_t>, joinRefusalCount> joinsRefused_{};
  std::atomic<std::uint64_t> tlsHandshakeFailures_{0};
  std::atomic<std::uint64_t> acceptErrors_{0};
  std::array<std::atomic<std::uint64_t>, addressLimitCount> limited_{};
};

}  // namespace corvane
