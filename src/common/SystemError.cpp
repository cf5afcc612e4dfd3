/*
 * Builds error texts whose reason starts in lower case.
 */
#include "common/SystemError.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace corvane {

std::string describeSystemError(std::string_view operation, std::string_view path, int errorNumber) {
  return fmt::format("{} {}: {}", operation, path, lowerFirstLetter(std::strerror(errorNumber)));
}

std::string lowerFirstLetter(std::string reason) {
  if (!reason.empty()) {
    // `std::tolower` is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

}  // namespace corvane
