#pragma once

#include <string>
#include <string_view>

namespace corvane {

/// "<operation> <path>: <reason>", the reason being the C library's text for
/// `errorNumber` with a lower-case first letter ("open relay.log: permission denied").
std::string describeSystemError(std::string_view operation, std::string_view path, int errorNumber);

/// `reason` with its first letter in lower case, as every error text of the relay reads.
std::string lowerFirstLetter(std::string reason);

}  // namespace corvane
