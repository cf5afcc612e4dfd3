#include "relay/LoopCounters.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace corvane {

namespace asio = boost::asio;

namespace {

template <class T, std::size_t N>
void addAll(std::array<T, N>& sum, const std::array<T, N>& more) {
  for (std::size_t i = 0; i < N; ++i) {
    if constexpr (std::is_arithmetic_v<T>) {
      sum[i] += more[i];
    } else {
      addAll(sum[i], more[i]);
    }
  }
}

template <class T, std::size_t N>
std::array<T, N> load(const std::array<std::atomic<T>, N>& counters) {
  std::array<T, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    values[i] = counters[i].load(std::memory_order_relaxed);
  }
  return values;
}

}  // namespace

asio::execution_context::id LoopCounters::id;

RelayTotals& RelayTotals::operator+=(const RelayTotals& other) {
  pairsActive += other.pairsActive;
  partiesWaiting += other.partiesWaiting;
  pairs += other.pairs;
  addAll(pairEnds, other.pairEnds);
  relayedBytes += other.relayedBytes;
  addAll(groupsRefused, other.groupsRefused);
  addAll(joinsRefused, other.joinsRefused);
  tlsHandshakeFailures += other.tlsHandshakeFailures;
  acceptErrors += other.acceptErrors;
  addAll(limited, other.limited);
  return *this;
}

LoopCounters::LoopCounters(asio::execution_context& context) : asio::execution_context::service(context) {}

LoopCounters& LoopCounters::of(const asio::any_io_executor& executor) {
  return of(asio::query(executor, asio::execution::context));
}

LoopCounters& LoopCounters::of(asio::execution_context& context) { return asio::use_service<LoopCounters>(context); }

RelayTotals LoopCounters::totals() const {
  RelayTotals totals;
  totals.pairsActive = pairsActive_.load(std::memory_order_relaxed);
  totals.partiesWaiting = partiesWaiting_.load(std::memory_order_relaxed);
  totals.pairs = pairs_.load(std::memory_order_relaxed);
  totals.pairEnds = load(pairEnds_);
  totals.relayedBytes = relayedBytes_.load(std::memory_order_relaxed);
  for (std::size_t c = 0; c < groupClassCount; ++c) {
    totals.groupsRefused[c] = load(groupsRefused_[c]);
  }
  totals.joinsRefused = load(joinsRefused_);
  totals.tlsHandshakeFailures = tlsHandshakeFailures_.load(std::memory_order_relaxed);
  totals.acceptErrors = acceptErrors_.load(std::memory_order_relaxed);
  totals.limited = load(limited_);
  return totals;
}

}  // namespace corvane
