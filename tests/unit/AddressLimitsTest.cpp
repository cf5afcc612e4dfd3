// The limits per client address and the token API key, on their own: the
// clock is the test's, so refills, expiry and the once-a-second lines are exact.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/NoticeThrottle.h"
#include "http/TokenApiKey.h"
#include "http/TokenRateLimiter.h"
#include "relay/PendingConnections.h"

namespace corvane {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ip::address clientAddress = ip::make_address("203.0.113.7");
const ip::address otherAddress = ip::make_address("2001:db8::7");

TEST(TokenRateLimiter, BurstThenOnePerIntervalEachAddressApart) {
  TokenRateLimiter limiter(0.5, 3);  // a post each 2 s after three at once
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.take(clientAddress, start).admitted) << i;
  }
  const TokenRateLimiter::Verdict refused = limiter.take(clientAddress, start);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.retryAfter, 2s);
  EXPECT_TRUE(refused.notice);
  EXPECT_TRUE(limiter.take(otherAddress, start).admitted);  // another address has a bucket of its own

  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
    std::chrono::seconds retryAfter;
    bool notice;
  };
  const std::vector<Step> steps{
      {500ms, false, 2s, false},  // refusals within a second are not logged again
      {1500ms, false, 1s, true},  // rounded up: 0.5 s left
      {2000ms, true, 0s, false},
      {2000ms, false, 2s, false},
      {9000ms, true, 0s, false},  // 3.5 tokens' time, but a bucket holds three at most
      {9000ms, true, 0s, false},
      {9000ms, true, 0s, false},
      {9000ms, false, 2s, true},
  };
  for (const Step& step : steps) {
    const TokenRateLimiter::Verdict verdict = limiter.take(clientAddress, start + step.at);
    EXPECT_EQ(verdict.admitted, step.admitted) << step.at.count();
    EXPECT_EQ(verdict.retryAfter, step.retryAfter) << step.at.count();
    EXPECT_EQ(verdict.notice, step.notice) << step.at.count();
  }
}

TEST(TokenRateLimiter, ForgetsBucketsThatFilledUpAgain) {
  TokenRateLimiter limiter(0.1, 2);  // a token each 10 s
  const Clock::time_point start = Clock::now();
  for (int host = 1; host <= 100; ++host) {
    limiter.take(ip::make_address_v4(0x0A000000U + static_cast<unsigned>(host)), start);
  }
  limiter.take(clientAddress, start);
  limiter.take(clientAddress, start);
  EXPECT_EQ(limiter.trackedAddresses(), 101u);
  // 10 s later a bucket that spent one token is full, one that spent two is not.
  limiter.take(otherAddress, start + 10s);
  EXPECT_EQ(limiter.trackedAddresses(), 2u);
  EXPECT_TRUE(limiter.take(clientAddress, start + 10s).admitted);
  EXPECT_FALSE(limiter.take(clientAddress, start + 10s).admitted);
}

TEST(TokenRateLimiter, NoRateAdmitsEverything) {
  TokenRateLimiter limiter(0, 1);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.take(clientAddress).admitted);
  }
  EXPECT_EQ(limiter.trackedAddresses(), 0u);
}

TEST(NoticeThrottle, OncePerIntervalPerAddressAndForgetsTheQuiet) {
  NoticeThrottle throttle(1s);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(throttle.due(clientAddress, start));
  EXPECT_FALSE(throttle.due(clientAddress, start + 999ms));
  EXPECT_TRUE(throttle.due(otherAddress, start + 999ms));
  EXPECT_TRUE(throttle.due(clientAddress, start + 1s));
  EXPECT_FALSE(throttle.due(clientAddress, start + 1500ms));
  EXPECT_TRUE(throttle.due(clientAddress, start + 2s));
}

TEST(PendingConnections, MarksCountUntilReleasedAndMoveWithTheirConnection) {
  const auto table = std::make_shared<PendingConnections>(2);
  PendingConnections::Mark first = table->enter(clientAddress);
  PendingConnections::Mark second = table->enter(clientAddress);
  PendingConnections::Mark elsewhere = table->enter(otherAddress);
  EXPECT_FALSE(second.overLimit());
  {
    const PendingConnections::Mark third = table->enter(clientAddress);
    EXPECT_TRUE(third.overLimit());
    EXPECT_TRUE(first.overLimit());  // the address is over, whoever asks
    EXPECT_FALSE(elsewhere.overLimit());
  }
  EXPECT_FALSE(first.overLimit());

  // A party takes its mark along: it counts once, wherever it is.
  PendingConnections::Mark waiting = std::move(second);
  EXPECT_EQ(table->count(clientAddress), 2);
  second = PendingConnections::Mark();  // a moved-from mark releases nothing
  EXPECT_EQ(table->count(clientAddress), 2);
  waiting.release();
  waiting.release();
  EXPECT_EQ(table->count(clientAddress), 1);
  first = table->enter(otherAddress);  // the assigned-over mark is released
  EXPECT_EQ(table->count(clientAddress), 0);
  EXPECT_EQ(table->count(otherAddress), 2);
  first.release();
  elsewhere.release();
  EXPECT_EQ(table->addresses(), 0u);  // no address stays without a connection
}

TEST(PendingConnections, NoLimitCountsNothing) {
  const auto table = std::make_shared<PendingConnections>(0);
  const PendingConnections::Mark mark = table->enter(clientAddress);
  EXPECT_FALSE(mark.overLimit());
  EXPECT_EQ(table->addresses(), 0u);
}

TEST(PendingConnections, MarksFromEveryLoopAddUp) {
  const auto table = std::make_shared<PendingConnections>(1000000);
  std::vector<std::thread> loops;
  for (int loop = 0; loop < 4; ++loop) {
    loops.emplace_back([&table] {
      std::vector<PendingConnections::Mark> held;
      for (int i = 0; i < 2000; ++i) {
        held.push_back(table->enter(clientAddress));
        EXPECT_FALSE(held.back().overLimit());
        if (i % 2 == 0) held.pop_back();
      }
    });
  }
  for (std::thread& loop : loops) loop.join();
  EXPECT_EQ(table->addresses(), 0u);
}

TEST(TokenApiKeyCheck, AdmitsTheBearerKeyOnly) {
  const TokenApiKey key("s3cret key");
  struct Case {
    const char* authorization;
    TokenApiKey::Check check;
  };
  const Case cases[] = {
      {"Bearer s3cret key", TokenApiKey::Check::Admitted},
      {"bEaReR s3cret key", TokenApiKey::Check::Admitted},
      {"Bearer    s3cret key", TokenApiKey::Check::Admitted},
      {"", TokenApiKey::Check::Missing},
      {"Bearer s3cret", TokenApiKey::Check::Wrong},
      {"Bearer s3cret key ", TokenApiKey::Check::Wrong},
      {"Bearer S3CRET KEY", TokenApiKey::Check::Wrong},
      {"Bearer ", TokenApiKey::Check::NotBearer},
      {"Bearer", TokenApiKey::Check::NotBearer},
      {"Bearers3cret key", TokenApiKey::Check::NotBearer},
      {"Basic czNjcmV0IGtleQ==", TokenApiKey::Check::NotBearer},
      {"s3cret key", TokenApiKey::Check::NotBearer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key.check(c.authorization), c.check) << c.authorization;
  }
  EXPECT_TRUE(key.required());
  const TokenApiKey none("");
  EXPECT_FALSE(none.required());
  EXPECT_EQ(none.check(""), TokenApiKey::Check::Admitted);
}

}  // namespace
}  // namespace corvane
