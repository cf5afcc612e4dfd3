#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

/// How a group is admitted: a free group against the soft bandwidth limit, a
/// paid one by the paid-admission flag that the sampled traffic sets.
enum class GroupClass : std::uint8_t { Free, Paid };
inline constexpr std::size_t groupClassCount = 2;

/// One word each, as the metrics label them.
inline constexpr std::string_view groupClassName(GroupClass groupClass) {
  return groupClass == GroupClass::Free ? "free" : "paid";
}

}  // namespace corvane
