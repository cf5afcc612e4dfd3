#pragma once

#include <string_view>

#include "common/Error.h"
#include "process/ConfigValue.h"

namespace corvane {

/// Reads a TOML document: integers are Integer, floats Float; tables, arrays
/// and dates are Other.
class TomlConfigParser {
 public:
  static Result<ConfigMap> parse(std::string_view text);
};

}  // namespace corvane
