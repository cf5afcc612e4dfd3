#include "http/records/Resolution.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

// Fixed at compile time, so every task may read it without a lock.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 4> resolutionToString{{
    {720, "720p"},
    {1080, "1080p"},
    {1440, "1440p"},
    {2160, "2160p"},
}};

}  // namespace

Result<std::string> Resolution::String() const {
  for (const auto& [value, text] : resolutionToString) {
    if (value == value_) {
      return {std::string(text), {}};
    }
  }
  return {{}, Error::withMessage(fmt::format("Invalid Resolution: {}", value_))};
}

}  // namespace corvane
