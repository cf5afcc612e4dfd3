#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

using Duration = std::chrono::nanoseconds;

/// Parses "1h30m", "1.5s", "300ms", "-2us", "0": an optional sign and one or more
/// decimal pieces with units ns, us (or the micro sign), ms, s, m, h.
/// Refuses the empty text, a number without unit, unknown units and overflow.
Result<Duration> parseDuration(std::string_view text);

/// The compact form used in the configuration line: 15s, 1m30s, 1h0m0s, 500ms,
/// 1.5s, 2µs, 0s.
std::string formatDuration(Duration duration);

}  // namespace corvane
