#pragma once

#include <boost/json/value.hpp>

#include <memory>

#include "common/Error.h"
#include "http/records/Subscription.h"
#include "http/records/TextTypes.h"
#include "http/records/Token.h"

namespace corvane {

class JsonNode;

/// The record that the backend posts to create a group: the token and the
/// subscriptions of both parties. Once read it is shared by the group, its
/// timers and the registry, and never changed again.
struct TokenMeta {
  std::shared_ptr<corvane::Token> Token;
  std::shared_ptr<Subscription> CallerSubscription;
  ClientID CallerOwnerClientID;
  std::shared_ptr<Subscription> HostSubscription;
  ClientID HostOwnerClientID;

  /// The caller's subscription when its type is greater, else the host's; a
  /// group is as free or paid as this one. If one of them is absent the other
  /// is given (empty when both are).
  [[nodiscard]] std::shared_ptr<Subscription> HighestSubscription() const;

  [[nodiscard]] boost::json::value toJson() const;
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
