#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

/// One top-level value of a configuration file or a command-line option, with
/// the kind its format gave it. A list of plain values is a `List` (of their
/// texts); nested maps, other lists, nulls and dates are `Other`. A key that
/// takes one value reads a list as it reads `Other`.
struct ConfigValue {
  enum class Kind { Integer, Float, Text, Boolean, List, Other };

  Kind kind = Kind::Other;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;
  bool boolean = false;
  std::vector<std::string> items;

  static ConfigValue ofInteger(std::int64_t value);
  static ConfigValue ofFloat(double value);
  static ConfigValue ofText(std::string value);
  static ConfigValue ofBoolean(bool value);
  static ConfigValue ofList(std::vector<std::string> items);
  static ConfigValue ofOther();
};

/// A file's top level, keys lower-cased.
using ConfigMap = std::map<std::string, ConfigValue>;

/// The kind-reading rules; a null pointer stands for a missing key.
std::int64_t readAsInteger(const ConfigValue* value);
std::string readAsText(const ConfigValue* value);
bool readAsBoolean(const ConfigValue* value);
/// A list, or a text of items separated by commas (formats without lists, the
/// command line); items are trimmed, empty ones dropped.
std::vector<std::string> readAsList(const ConfigValue* value);
/// A number: an integer, a float or a text that is all number; none otherwise.
std::optional<double> readAsNumber(const ConfigValue* value);

}  // namespace corvane
