#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "common/Error.h"
#include "http/records/Features.h"
#include "http/records/TextTypes.h"

namespace corvane {

class JsonNode;

/// The subscription of one party of a token. Its `Type` decides whether the
/// group counts as free or paid; the other fields are only carried along.
struct Subscription {
  static constexpr SubscriptionType kFree = 1;

  SubscriptionType Type = 0;
  std::string Name;
  /// RFC 3339 text exactly as it was received; empty when none was sent.
  std::string ModifiedAtDateTime;
  std::shared_ptr<corvane::Features> Features;

  [[nodiscard]] boost::json::value toJson() const;
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
