#pragma once

#include <string_view>

namespace corvane {

/// True when `text` is an RFC 3339 date and time: "YYYY-MM-DDTHH:MM:SS", an
/// optional fraction of a second ("." and one digit or more), then "Z" or a
/// "+HH:MM"/"-HH:MM" offset. Every field must lie in its range, the day in its
/// month (29 February only in leap years); the leap second 60 is refused.
bool isRfc3339Time(std::string_view text);

}  // namespace corvane
