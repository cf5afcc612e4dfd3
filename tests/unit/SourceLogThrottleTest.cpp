#include "common/SourceLogThrottle.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Clock = SourceLogThrottle::Clock;

TEST(SourceLogThrottle, OneLinePerSourceAndIntervalTellingWhatWasHeldBack) {
  SourceLogThrottle throttle(1s, 16);
  const Clock::time_point start{};
  const ip::address scanner = ip::make_address("203.0.113.9");
  const ip::address other = ip::make_address("2001:db8::9");

  EXPECT_EQ(throttle.pass(scanner, start), 0u);
  EXPECT_EQ(throttle.pass(scanner, start + 10ms), std::nullopt);
  EXPECT_EQ(throttle.pass(other, start + 20ms), 0u);  // another source has its own allowance
  EXPECT_EQ(throttle.pass(scanner, start + 999ms), std::nullopt);
  EXPECT_EQ(throttle.pass(scanner, start + 1s), 2u);
  EXPECT_EQ(throttle.pass(scanner, start + 3s), 0u);
}

TEST(SourceLogThrottle, RemembersBoundedSourcesAndForgetsQuietOnes) {
  SourceLogThrottle throttle(1s, 2);
  const Clock::time_point start{};
  EXPECT_EQ(throttle.pass(ip::make_address("192.0.2.1"), start), 0u);
  EXPECT_EQ(throttle.pass(ip::make_address("192.0.2.2"), start + 500ms), 0u);
  // Two sources seen within the second: a third gets no line and no memory.
  EXPECT_EQ(throttle.pass(ip::make_address("192.0.2.3"), start + 600ms), std::nullopt);
  // Once the first has been quiet for a second, its place is free.
  EXPECT_EQ(throttle.pass(ip::make_address("192.0.2.3"), start + 1s), 0u);
  EXPECT_EQ(throttle.pass(ip::make_address("192.0.2.2"), start + 1100ms), std::nullopt);
}

}  // namespace
}  // namespace corvane
