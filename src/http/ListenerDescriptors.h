#pragma once

#include <vector>

namespace corvane {

/// The relay's listening sockets by what they serve, as a reload hands them
/// over: one per address on the relay's port, and the metrics port's when it
/// is set (-1 when not).
struct ListenerDescriptors {
  std::vector<int> relay;
  int metrics = -1;

  [[nodiscard]] bool empty() const { return relay.empty() && metrics < 0; }
  bool operator==(const ListenerDescriptors&) const = default;
};

}  // namespace corvane
