/*
 * Constant error values for refused groups, refused joins, a missing partner and draining, defined
 * inline so that every source that includes them shares the same objects.
 */
#pragma once

#include "common/Error.h"

namespace corvane {

inline constexpr FixedError ErrGroupExists{"Group already exist."};
inline constexpr FixedError ErrGroupNotExists{"Group does not exist."};
inline constexpr FixedError ErrFreeBandwidthLimitReached{"Free bandwidth limit reached."};
inline constexpr FixedError ErrPaidBandwidthLimitReached{"Paid bandwidth limit reached."};
inline constexpr FixedError ErrMaxCap{"Group: Max capacity reached."};
inline constexpr FixedError ErrNoOtherParty{"No other party to forward data."};
inline constexpr FixedError ErrDraining{"Relay is draining."};

}  // namespace corvane
