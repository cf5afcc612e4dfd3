/*
 * Adds one set of relay counts to another, field by field: a counter left out of `operator+=`
 * would silently keep only the left side's value.
 */
#include "relay/RelayCounters.h"

#include <type_traits>

namespace corvane {

namespace {

template <class T, std::size_t N>
void addAll(std::array<T, N>& sum, const std::array<T, N>& more) {
  for (std::size_t i = 0; i < N; ++i) {
    if constexpr (std::is_arithmetic_v<T>) {
      sum[i] += more[i];
    } else {
      // `groupsRefused` is an array of arrays: each inner row comes back through here and is then
      // summed as numbers.
      addAll(sum[i], more[i]);
    }
  }
}

}  // namespace

RelayCounters& RelayCounters::operator+=(const RelayCounters& other) {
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

}  // namespace corvane
