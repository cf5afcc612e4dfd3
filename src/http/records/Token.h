#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>

#include "common/Error.h"
#include "http/records/Stream.h"
#include "http/records/TextTypes.h"

namespace corvane {

class JsonNode;

/// The token that two parties present to meet on the relay. `Random` is the
/// group's identity; the other fields are carried along.
struct Token {
  TokenID ID;
  IPAddr RelayAddr;
  corvane::ClientID HostClientID;
  corvane::ClientID ClientID;
  TokenRandom Random;
  std::shared_ptr<corvane::Stream> Stream;
  std::int64_t CreatedAt = 0;

  [[nodiscard]] boost::json::value toJson() const;
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
