#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

/// The registry's measure of the relayed traffic, as a reload hands it over:
/// the samples of the window being filled, where the next one goes, and the
/// bytes reported since the last sample.
struct SamplingWindow {
  std::vector<std::uint64_t> samples;
  /// 1-based position of the next sample in `samples`.
  std::int64_t position = 1;
  std::uint64_t unsampled = 0;

  bool operator==(const SamplingWindow&) const = default;
};

}  // namespace corvane
