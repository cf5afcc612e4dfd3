#pragma once

#include <ctime>

namespace corvane {

/// `t` broken down in the local time zone, without the C library's shared
/// result buffer, so any thread may call it.
std::tm localCalendarTime(std::time_t t);
/// `t` broken down in UTC, likewise safe on any thread.
std::tm utcCalendarTime(std::time_t t);

}  // namespace corvane
