/*
 * Keeps the relay's counters per event loop, as an Asio service that `of` finds through the loop's
 * execution context. Readers take relaxed snapshots with `totals`, and `sum` adds those of the
 * loops up on demand, so counting needs no lock shared between loops. `carryOver` puts earlier
 * counts on top of a loop's own.
 */
#include "relay/LoopCounters.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "common/EventLoopPool.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

template <class T, std::size_t N>
std::array<T, N> load(const std::array<std::atomic<T>, N>& counters) {
  std::array<T, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    // Relaxed order suffices because each counter stands alone; the values together need not show
    // one single moment.
    values[i] = counters[i].load(std::memory_order_relaxed);
  }
  return values;
}

template <class T, std::size_t N>
void addEach(std::array<std::atomic<T>, N>& counters, const std::array<T, N>& more) {
  for (std::size_t i = 0; i < N; ++i) {
    // An atomic addition, so an increment made by another thread meanwhile is not lost.
    counters[i].fetch_add(more[i], std::memory_order_relaxed);
  }
}

}  // namespace

// Asio keys its services by this object, which is how `use_service` finds the right one in a
// context.
asio::execution_context::id LoopCounters::id;

RelayTotals& RelayTotals::operator+=(const RelayTotals& other) {
  pairsActive += other.pairsActive;
  partiesWaiting += other.partiesWaiting;
  counters += other.counters;
  return *this;
}

LoopCounters::LoopCounters(asio::execution_context& context) : asio::execution_context::service(context) {}

LoopCounters& LoopCounters::of(const asio::any_io_executor& executor) {
  return of(asio::query(executor, asio::execution::context));
}

// The first call for a context creates the service and later calls return the same one. The
// context owns it, so the reference must not outlive the context.
LoopCounters& LoopCounters::of(asio::execution_context& context) { return asio::use_service<LoopCounters>(context); }

RelayTotals LoopCounters::totals() const {
  RelayTotals totals;
  totals.pairsActive = pairsActive_.load(std::memory_order_relaxed);
  totals.partiesWaiting = partiesWaiting_.load(std::memory_order_relaxed);
  RelayCounters& counters = totals.counters;
  counters.pairs = pairs_.load(std::memory_order_relaxed);
  counters.pairEnds = load(pairEnds_);
  counters.relayedBytes = relayedBytes_.load(std::memory_order_relaxed);
  for (std::size_t c = 0; c < groupClassCount; ++c) {
    counters.groupsRefused[c] = load(groupsRefused_[c]);
  }
  counters.joinsRefused = load(joinsRefused_);
  counters.tlsHandshakeFailures = tlsHandshakeFailures_.load(std::memory_order_relaxed);
  counters.acceptErrors = acceptErrors_.load(std::memory_order_relaxed);
  counters.limited = load(limited_);
  return totals;
}

RelayTotals LoopCounters::sum(EventLoopPool& loops) {
  RelayTotals sum;
  for (std::size_t index = 0; index < loops.size(); ++index) {
    sum += of(loops.at(index)).totals();
  }
  return sum;
}

// Call this for one loop only per set of counts: `sum` adds up the loops, so counts given to two
// would appear twice. `pairsActive` and `partiesWaiting` are outside `RelayCounters` and are left
// as they stand.
void LoopCounters::carryOver(const RelayCounters& counters) {
  add(pairs_, counters.pairs);
  addEach(pairEnds_, counters.pairEnds);
  add(relayedBytes_, counters.relayedBytes);
  for (std::size_t c = 0; c < groupClassCount; ++c) {
    addEach(groupsRefused_[c], counters.groupsRefused[c]);
  }
  addEach(joinsRefused_, counters.joinsRefused);
  add(tlsHandshakeFailures_, counters.tlsHandshakeFailures);
  add(acceptErrors_, counters.acceptErrors);
  addEach(limited_, counters.limited);
}

}  // namespace corvane
