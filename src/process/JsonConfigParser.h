#pragma once

#include <string_view>

#include "common/Error.h"
#include "process/ConfigValue.h"

namespace corvane {

/// Reads a JSON object. Every number is a Float, whatever its spelling, so that
/// the kind-reading rules treat "8000" and "8000.0" alike.
class JsonConfigParser {
 public:
  static Result<ConfigMap> parse(std::string_view text);
};

}  // namespace corvane
