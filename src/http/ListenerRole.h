#pragma once

namespace corvane {

/// What a listening socket serves: the relay's own port (its routes, and TLS
/// when it is on), or the separate metrics port (`metrics_bind`, plain HTTP,
/// /relayMetrics only).
enum class ListenerRole { Relay, Metrics };

}  // namespace corvane
