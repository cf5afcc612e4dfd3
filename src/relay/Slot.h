#pragma once

#include <cstdint>

namespace corvane {

/// The two seats of a pair.
enum class Slot : std::uint8_t { First = 0, Second = 1 };

inline constexpr Slot otherSlot(Slot slot) { return slot == Slot::First ? Slot::Second : Slot::First; }

}  // namespace corvane
