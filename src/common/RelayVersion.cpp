#include "common/RelayVersion.h"

// The build passes the project version to this one file only, so a new
// version recompiles nothing else.
#ifndef RELAY_VERSION
#error "RELAY_VERSION must be defined by the build (the project version)"
#endif

namespace corvane {

std::string_view relayVersion() { return RELAY_VERSION; }

}  // namespace corvane
