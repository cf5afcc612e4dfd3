/*
 * Breaks a time down through the C library's reentrant calls, which take their arguments in
 * opposite order on the two platforms.
 */
#include "common/CalendarTime.h"

namespace corvane {

std::tm localCalendarTime(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &t);
#else
  ::localtime_r(&t, &local);
#endif
  return local;
}

std::tm utcCalendarTime(std::time_t t) {
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &t);
#else
  ::gmtime_r(&t, &utc);
#endif
  return utc;
}

}  // namespace corvane
