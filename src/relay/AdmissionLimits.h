#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

/// What the registry and its pairs need of the configuration: the limits that
/// admit groups and the time-outs of a pair. Paid admission starts as given
/// here and then follows the sampled traffic; the registry keeps that state
/// itself.
struct AdmissionLimits {
  /// Bytes per second that the declared bandwidth of all groups may reach
  /// before free groups are refused.
  std::uint64_t softBandwidthLimit = 0;
  /// A sample (bytes relayed in one sampling interval) at or above this
  /// switches paid admission off for the next window.
  std::uint64_t allowedBandwidth = 0;
  /// Samples per window; at least one.
  std::int64_t samplesCount = 1;
  bool paidUsersAllowedAtStart = false;
  /// How long a group waits for its first party, and a party for its partner;
  /// zero waits for ever.
  std::chrono::nanoseconds joinTimeout{0};
};

}  // namespace corvane
