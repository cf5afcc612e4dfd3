#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/EndReason.h"
#include "relay/GroupClass.h"

namespace corvane {

/// Why a token post was refused.
enum class GroupRefusal : std::uint8_t { BandwidthLimit, Duplicate, Invalid, Draining };
inline constexpr std::size_t groupRefusalCount = 4;

/// Why a party's connection was turned away.
enum class JoinRefusal : std::uint8_t { UnknownGroup, GroupFull, BadVersion };
inline constexpr std::size_t joinRefusalCount = 3;

/// Which per-address limit held a client back.
enum class AddressLimit : std::uint8_t { TokenRate, Pending };
inline constexpr std::size_t addressLimitCount = 2;

/// One word each, as the metrics label them.
inline constexpr std::string_view groupRefusalName(GroupRefusal reason) {
  constexpr std::array<std::string_view, groupRefusalCount> names{"bandwidth_limit", "duplicate", "invalid",
                                                                  "draining"};
  return names[static_cast<std::size_t>(reason)];
}

inline constexpr std::string_view joinRefusalName(JoinRefusal reason) {
  constexpr std::array<std::string_view, joinRefusalCount> names{"unknown_group", "group_full", "bad_version"};
  return names[static_cast<std::size_t>(reason)];
}

inline constexpr std::string_view addressLimitName(AddressLimit limit) {
  constexpr std::array<std::string_view, addressLimitCount> names{"token_rate", "pending"};
  return names[static_cast<std::size_t>(limit)];
}

/// The relay's counts of events: they only grow, for as long as the relay
/// runs, and a reload carries them over to the program that takes over.
struct RelayCounters {
  std::uint64_t pairs = 0;
  std::array<std::uint64_t, endReasonCount> pairEnds{};
  std::uint64_t relayedBytes = 0;
  std::array<std::array<std::uint64_t, groupRefusalCount>, groupClassCount> groupsRefused{};
  std::array<std::uint64_t, joinRefusalCount> joinsRefused{};
  std::uint64_t tlsHandshakeFailures = 0;
  std::uint64_t acceptErrors = 0;
  std::array<std::uint64_t, addressLimitCount> limited{};

  RelayCounters& operator+=(const RelayCounters& other);
  bool operator==(const RelayCounters&) const = default;
};

}  // namespace corvane
