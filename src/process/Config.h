#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/AddressRange.h"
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

  // The front door; each is off when empty or zero.
  /// What a backend names to post tokens ("Authorization: Bearer <key>").
  std::string TokenApiKey;
  /// Token creations per second one client address may make, and how many
  /// more it may make at once before the rate holds it back.
  double TokenRateLimit = 0;
  std::int64_t TokenRateBurst = 0;
  /// Connections of one client address that are not yet paired (HTTP
  /// exchanges and waiting parties).
  std::int64_t MaxPendingPerAddress = 0;
  /// Connections from `ProxyProtocolFrom` start with a PROXY protocol header
  /// (v1 or v2) that names the client; others are refused.
  bool ProxyProtocol = false;
  std::vector<AddressRange> ProxyProtocolFrom;
  /// The addresses the relay listens on; empty: every address.
  std::vector<std::string> Bind;
  /// "address:port" where /relayMetrics is served instead of the main port.
  std::string MetricsBind;
  /// The lowest TLS version accepted ("1.0" to "1.3"), and the cipher lists
  /// in OpenSSL's syntax (TLS 1.2 and below, TLS 1.3); empty: OpenSSL's own.
  std::string TlsMinVersion;
  std::string TlsCiphers;
  std::string TlsCiphersuites;
  /// How many threads serve the relay; 0: one per core.
  std::int64_t Threads = 0;

  /// The "%+v" form: &{TokenTimeout:15s ... PasswordPatternValid:true}, with the
  /// password masked.
  [[nodiscard]] std::string describe() const;
};

}  // namespace corvane
