// When the relay hands the heap's freed memory back to the system.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/FreedMemorySchedule.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Look {
  std::size_t groups;
  std::chrono::milliseconds at;
  bool due;
};

struct ScheduleCase {
  std::string name;
  std::vector<Look> looks;
};

class FreedMemoryScheduleTest : public testing::TestWithParam<ScheduleCase> {};

TEST_P(FreedMemoryScheduleTest, HandsBackWhenABurstHasEnded) {
  FreedMemorySchedule schedule;
  const auto start = FreedMemorySchedule::Clock::now();
  for (std::size_t i = 0; i < GetParam().looks.size(); ++i) {
    const Look& look = GetParam().looks[i];
    EXPECT_EQ(schedule.due(look.groups, start + look.at), look.due)
        << "look " << i << ": " << look.groups << " groups at " << look.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreedMemoryScheduleTest,
    testing::Values(
        ScheduleCase{"NoBurstNeverHandsBack", {{0, 0s, false}, {255, 1s, false}, {0, 2s, false}, {200, 3s, false}}},
        ScheduleCase{"ABurstEndingAtOnceHandsBackThenSettles",
             {{6000, 0s, false}, {0, 1s, true}, {0, 2s, true}, {0, 6s, true}, {0, 7s, false}, {0, 60s, false}}},
        // Halving from each hand-back down to none: the last groups of a
        // slowly ending burst are handed back too, not only its first half.
        ScheduleCase{"ABurstEndingSlowlyHandsBackAtEachHalving",
             {{1000, 0s, false},
              {600, 10s, false},
              {500, 20s, true},
              {300, 30s, false},
              {250, 40s, true},
              {130, 50s, false},
              {100, 60s, true},
              {0, 70s, true},
              {0, 80s, false}}},
        // After the burst has gone the next needs its own rise.
        ScheduleCase{"AnotherBurstNeedsAnotherRise",
             {{300, 0s, false}, {0, 1s, true}, {0, 10s, false}, {200, 11s, false}, {0, 12s, false}}},
        // A burst during the settling keeps handing back; its end starts a new settling.
        ScheduleCase{"ANewBurstWhileSettling",
             {{400, 0s, false}, {100, 1s, true}, {900, 2s, true}, {900, 8s, false}, {400, 9s, true},
              {400, 14s, true}, {400, 16s, false}}}),
    [](const testing::TestParamInfo<ScheduleCase>& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace corvane
