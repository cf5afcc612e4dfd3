#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "process/Config.h"
#include "process/ConfigReader.h"

namespace corvane {

inline constexpr FixedError ErrInvalidMaxBandwidth{"Maximum bandwidth not set."};
inline constexpr FixedError ErrInvalidSamplesCount{"Invalid samples count."};
inline constexpr FixedError ErrNoAllowedBandwidthSet{"Allowed bandwidth not set."};
inline constexpr FixedError ErrInvalidAllowedBandwidth{"Allowed bandwidth is invalid."};
inline constexpr FixedError ErrInvalidTokenTimeout{"Invalid token timeout."};
inline constexpr FixedError ErrInvalidAuthTimeout{"Invalid authorization timeout."};
inline constexpr FixedError ErrInvalidJoinTimeout{"Invalid join-to-group timeout."};
inline constexpr FixedError ErrInvalidDrainTimeout{"Invalid drain timeout."};
inline constexpr FixedError ErrEmptyTokenApiKey{"Invalid token API key: it is set but empty."};
inline constexpr FixedError ErrInvalidTokenRateLimit{"Invalid token rate limit."};
inline constexpr FixedError ErrInvalidTokenRateBurst{"Invalid token rate burst."};
inline constexpr FixedError ErrInvalidMaxPendingPerAddress{"Invalid max pending per address."};
inline constexpr FixedError ErrProxyProtocolFromMissing{"proxy_protocol_from is required when proxy_protocol is on."};
inline constexpr FixedError ErrInvalidSamplingInterval{"Invalid sampling interval."};
inline constexpr FixedError ErrInvalidThreads{"Invalid threads."};
inline constexpr FixedError ErrKeyCertNotDefined{"Path to private key or certificate is not defined"};

/// Reads `filename` through `reader` (whose command-line bindings are already
/// made), validates, converts and logs the configuration. An allowed_bandwidth
/// text that is no number ends the process with status 2.
Result<std::shared_ptr<Config>> LoadConfig(const std::string& filename, ConfigReader& reader);

/// Reads and validates as LoadConfig does, for a relay that is running: it
/// logs nothing and ends nothing, an unreadable allowed bandwidth included.
Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename, ConfigReader& reader);

/// The allowed bandwidth in bits/s from "80%" of `max` or a plain number of bits/s.
Result<std::uint64_t> parseAllowedBandwidth(std::uint64_t max, std::string_view avail);

}  // namespace corvane
