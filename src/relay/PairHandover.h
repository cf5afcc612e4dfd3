#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

/// What a reload hands over of one group: taken on the pair's loop while the
/// pair is held still (`Pair::freeze`), and what the new program rebuilds it
/// from (`Pair::restore`). Only a group at rest travels: registered and
/// unused, one plain party waiting for its partner, or two plain parties
/// relaying. Times are spans, not points: they mean the same in both programs.
struct PairHandover {
  enum class State { Created, Waiting, Relaying };

  struct Party {
    /// The party's socket; it stays open across the exec.
    int descriptor = -1;
    std::string address;
    /// What the relay read from this party and its partner has not received
    /// yet: delivered first by the new program.
    std::string pending;
    /// How long a write to this party has waited for room; none while none waits.
    std::optional<std::chrono::nanoseconds> sendWaiting;

    bool operator==(const Party&) const = default;
  };

  State state = State::Created;
  /// What is left of the creation (Created) or join (Waiting) time-out; none
  /// when none runs.
  std::optional<std::chrono::nanoseconds> timeLeft;
  /// Since the group was made: a pair's summary counts its duration from there.
  std::chrono::nanoseconds age{};
  /// Waiting: the first party; Relaying: the first, then the second.
  std::vector<Party> parties;
  /// What each seat's parties sent since the group was made, as delivered.
  std::array<std::uint64_t, 2> sent{};
  /// `sent` when the current pair began.
  std::array<std::uint64_t, 2> pairStart{};
  /// How much of `sent` the bandwidth sampling and the metrics counters have had.
  std::uint64_t sampled = 0;
  std::uint64_t counted = 0;
  /// Relaying: when the pair's next once-a-second report is due.
  std::chrono::nanoseconds nextSample{};

  bool operator==(const PairHandover&) const = default;
};

}  // namespace corvane
