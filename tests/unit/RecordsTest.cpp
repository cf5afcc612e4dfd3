/*
 * Checks two rules of the records without any JSON: which of a token's two subscriptions counts as
 * the highest, and which numbers the enumeration types can turn into text.
 */
#include "http/records/TokenMeta.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http/records/ClientType.h"
#include "http/records/Framerate.h"
#include "http/records/Resolution.h"

namespace corvane {
namespace {

std::shared_ptr<Subscription> subscriptionOfType(SubscriptionType type) {
  auto subscription = std::make_shared<Subscription>();
  subscription->Type = type;
  return subscription;
}

TEST(TokenMetaTest, HighestSubscriptionPrefersTheHostUnlessTheCallerIsGreater) {
  const struct {
    SubscriptionType caller;
    SubscriptionType host;
    bool callersWins;
  } cases[] = {{1, 1, false}, {1, 2, false}, {3, 2, true}, {2, 2, false}, {0, 1, false}, {1, 0, true}};
  for (const auto& c : cases) {
    TokenMeta meta;
    meta.CallerSubscription = subscriptionOfType(c.caller);
    meta.HostSubscription = subscriptionOfType(c.host);
    // Pointers are compared, not types, because in a tie such as 2/2 only identity tells that the
    // host's subscription was returned.
    const auto expected = c.callersWins ? meta.CallerSubscription : meta.HostSubscription;
    EXPECT_EQ(meta.HighestSubscription(), expected) << c.caller << "/" << c.host;
  }
}

// Any number can be held; only String() fails, naming the type and the number.
TEST(EnumerationTextTest, TablesGiveTextAndValuesOutsideThemFail) {
  EXPECT_EQ(Resolution(720).String().value, "720p");
  EXPECT_EQ(Resolution(2160).String().value, "2160p");
  EXPECT_EQ(Resolution(0).String().error.message(), "Invalid Resolution: 0");
  EXPECT_EQ(Resolution(-1080).String().error.message(), "Invalid Resolution: -1080");

  EXPECT_EQ(Framerate(15).String().value, "15p");
  EXPECT_EQ(Framerate(240).String().value, "240p");
  EXPECT_EQ(Framerate(50).String().error.message(), "Invalid Framerate: 50");

  // Zero is in this table with a text of its own, so unlike Resolution(0) it gives no error.
  EXPECT_EQ(ClientType(0).String().value, "<Invalid>");
  EXPECT_EQ(ClientType(3).String().value, "API key");
  EXPECT_EQ(ClientType(4).String().value, "Cookie");
  EXPECT_TRUE(ClientType(5).String().error);
}

}  // namespace
}  // namespace corvane
