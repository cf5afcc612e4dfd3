#pragma once

#include <string_view>

namespace corvane {

/// The relay's version, "0.1.0": the project version of the build, as
/// `--version` prints it and the metrics report it.
std::string_view relayVersion();

}  // namespace corvane
