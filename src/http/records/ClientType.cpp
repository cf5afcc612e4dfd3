#include "http/records/ClientType.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

// Fixed at compile time, so every task may read it without a lock.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 5> clientTypeToString{{
    {0, "<Invalid>"},
    {1, "User"},
    {2, "Device"},
    {3, "API key"},
    {4, "Cookie"},
}};

}  // namespace

Result<std::string> ClientType::String() const {
  for (const auto& [value, text] : clientTypeToString) {
    if (value == value_) {
      return {std::string(text), {}};
    }
  }
  return {{}, Error::withMessage(fmt::format("Invalid ClientType: {}", value_))};
}

}  // namespace corvane
