#pragma once

#include <string_view>

#include "common/Error.h"
#include "process/ConfigValue.h"

namespace corvane {

/// Reads a YAML mapping. Plain scalars take the kind the YAML 1.2 core schema
/// gives them (booleans, integers in decimal, 0x, 0o or 0b, floats; nulls are
/// Other); quoted scalars stay Text.
class YamlConfigParser {
 public:
  static Result<ConfigMap> parse(std::string_view text);

  /// The kind of one plain (unquoted, untagged) scalar.
  static ConfigValue resolvePlainScalar(std::string_view text);
};

}  // namespace corvane
