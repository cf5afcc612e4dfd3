#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "common/Error.h"

namespace corvane {

class JsonNode;

/// The body with which a client asks whether it knows the relay's password.
struct AuthRequest {
  std::string Password;

  [[nodiscard]] boost::json::value toJson() const;
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
