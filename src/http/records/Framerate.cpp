#include "http/records/Framerate.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

// Fixed at compile time, so every task may read it without a lock.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 8> framerateToString{{
    {15, "15p"},
    {20, "20p"},
    {24, "24p"},
    {25, "25p"},
    {30, "30p"},
    {60, "60p"},
    {120, "120p"},
    {240, "240p"},
}};

}  // namespace

Result<std::string> Framerate::String() const {
  for (const auto& [value, text] : framerateToString) {
    if (value == value_) {
      return {std::string(text), {}};
    }
  }
  return {{}, Error::withMessage(fmt::format("Invalid Framerate: {}", value_))};
}

}  // namespace corvane
