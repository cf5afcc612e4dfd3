#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace corvane {

/// One top-level value of a configuration file or a command-line option, with
/// the kind its format gave it. Nested maps, lists, nulls and dates are `Other`.
struct ConfigValue {
  enum class Kind { Integer, Float, Text, Boolean, Other };

  Kind kind = Kind::Other;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;
  bool boolean = false;

  static ConfigValue ofInteger(std::int64_t value);
  static ConfigValue ofFloat(double value);
  static ConfigValue ofText(std::string value);
  static ConfigValue ofBoolean(bool value);
  static ConfigValue ofOther();
};

/// A file's top level, keys lower-cased.
using ConfigMap = std::map<std::string, ConfigValue>;

/// The kind-reading rules; a null pointer stands for a missing key.
std::int64_t readAsInteger(const ConfigValue* value);
std::string readAsText(const ConfigValue* value);
bool readAsBoolean(const ConfigValue* value);

}  // namespace corvane
