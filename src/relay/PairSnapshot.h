#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace corvane {

/// What a pair holds at one moment, taken on its loop: what a reload needs
/// to know to hand it over.
struct PairSnapshot {
  /// Parties in a seat or still being finished: connections the pair holds.
  std::size_t parties = 0;
  /// What is left of the creation time-out while no party has joined; none
  /// when no time-out runs.
  std::optional<std::chrono::nanoseconds> creationTimeLeft;
};

}  // namespace corvane
