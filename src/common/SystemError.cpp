#include "common/SystemError.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace corvane {

std::string describeSystemError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string reason = std::strerror(errorNumber);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return fmt::format("{} {}: {}", operation, path, reason);
}

}  // namespace corvane
