/*
 * Follows the group count from look to look and answers whether memory should be handed back,
 * keeping the peak, the burst flag and the settling deadline between calls.
 */
#include "common/FreedMemorySchedule.h"

#include <algorithm>

namespace corvane {

bool FreedMemorySchedule::due(std::size_t groups, Clock::time_point now) {
  peakGroups_ = std::max(peakGroups_, groups);
  inBurst_ = inBurst_ || peakGroups_ >= burstWorthTrimming;
  // After a peak of 300 this holds at 150, which becomes the new peak, then at 75 and so on; at
  // zero groups the burst is over.
  if (inBurst_ && groups <= peakGroups_ / 2) {
    peakGroups_ = groups;
    inBurst_ = groups > 0;
    settledAt_ = now + settling;
    return true;
  }
  return now < settledAt_;
}

}  // namespace corvane
