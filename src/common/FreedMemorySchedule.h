#pragma once

#include <chrono>
#include <cstddef>

namespace corvane {

/// Decides when the heap's freed memory goes back to the system. A burst is a
/// rise to at least `burstWorthTrimming` groups; from then on, each time the
/// groups have fallen to half of their count at the last hand-back, down to
/// none, so that a burst ending slowly is handed back in steps and whole.
/// After each of those, on every look for `settling` more: the burst's
/// connections go on finishing and its sessions closing after their groups
/// have gone, and what they free would otherwise stay with the process.
class FreedMemorySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t burstWorthTrimming = 256;
  /// Longer than a finishing connection drains (Pair::drainLimit).
  static constexpr std::chrono::seconds settling{6};

  /// Whether to hand freed memory back now, with `groups` registered.
  [[nodiscard]] bool due(std::size_t groups, Clock::time_point now);

 private:
  /// The most groups registered since memory was last handed back.
  std::size_t peakGroups_ = 0;
  bool inBurst_ = false;
  Clock::time_point settledAt_{};
};

}  // namespace corvane
