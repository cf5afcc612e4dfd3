#pragma once

#include <cstdint>
#include <string>

#include "process/Duration.h"

namespace corvane {

/// The relay's configuration, loaded once by `LoadConfig` and shared by every
/// task; it never changes after loading. Bandwidths are bytes per second.
/// `PaidUsersAllowed` is where paid admission starts: the registry switches it
/// from then on.
struct Config {
  Duration TokenTimeout{};
  Duration AuthTimeout{};
  Duration JoinTimeout{};
  std::int64_t Port = 0;
  std::uint64_t MaxBandwidth = 0;
  std::uint64_t AllowedBandwidth = 0;
  std::uint64_t SoftBandwidthLimit = 0;
  Duration SamplingInterval{};
  std::int64_t SamplesCount = 0;
  bool FreeUsersAllowed = false;
  bool PaidUsersAllowed = false;
  std::uint64_t BlockThreshold = 0;
  std::uint64_t CutoffThreshold = 0;
  bool TlsEnabled = false;
  std::string Cert;
  std::string Key;
  std::string Password;  ///< base64 of the SHA-256 digest of the configured password, or empty
  bool PasswordPatternValid = false;
  /// How long a drain waits for the last group before it cuts the rest; zero: no limit.
  Duration DrainTimeout{};

  /// The "%+v" form: &{TokenTimeout:15s ... PasswordPatternValid:true}, with the
  /// password masked.
  [[nodiscard]] std::string describe() const;
};

}  // namespace corvane
