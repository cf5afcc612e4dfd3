#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/Slot.h"

namespace corvane {

/// What happened to a party that made its pair end.
enum class PartyFate : std::uint8_t {
  Closed,    ///< it ended its stream
  Reset,     ///< its connection was reset or failed
  Vanished,  ///< the system gave up on it: it stopped acknowledging
  Stalled,   ///< it took nothing for too long
  Unpaired,  ///< it sent bytes before it had a partner
};

/// Why a pair (or a group that never became one) ended: the fate of the
/// party that ended it, or a reason of the group's own. One word each, as
/// the summary line and the metrics show them.
enum class EndReason : std::uint8_t {
  FirstClosed, SecondClosed,
  FirstReset, SecondReset,
  FirstVanished, SecondVanished,
  FirstStalled, SecondStalled,
  FirstUnpaired, SecondUnpaired,
  NoPartner,     ///< one party waited, the other never came
  NoParty,       ///< nobody joined
  RelayStopped,  ///< the relay stopped while the pair was open
};

inline constexpr std::size_t endReasonCount = static_cast<std::size_t>(EndReason::RelayStopped) + 1;

inline constexpr EndReason endReasonOf(Slot slot, PartyFate fate) {
  return static_cast<EndReason>(static_cast<std::size_t>(fate) * 2 + static_cast<std::size_t>(slot));
}

inline constexpr std::string_view endReasonName(EndReason reason) {
  constexpr std::array<std::string_view, endReasonCount> names{
      "first_closed",    "second_closed",  "first_reset",    "second_reset", "first_vanished",
      "second_vanished", "first_stalled",  "second_stalled", "first_unpaired", "second_unpaired",
      "no_partner",      "no_party",       "relay_stopped"};
  return names[static_cast<std::size_t>(reason)];
}

}  // namespace corvane
