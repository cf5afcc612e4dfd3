#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// Names of the plain-text kinds that travel in the token records. They are read
// as any JSON string, with no check of form: the relay passes them over.
using ClientID = std::string;
using TokenID = std::string;
using TokenRandom = std::string;
using StreamID = std::string;
using StreamStatus = std::string;
using IPAddr = std::string;
using Method = std::string;
using ErrorCode = std::string;

/// The kind of a subscription; only 1 (free) has a meaning for the relay.
using SubscriptionType = std::int64_t;

}  // namespace corvane
