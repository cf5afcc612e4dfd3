#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "common/Error.h"
#include "process/ConfigValue.h"

namespace corvane {

/// Reads one configuration file, chosen format by extension, and answers key
/// look-ups with the precedence: bound command-line option, file, default.
/// Keys are matched without regard to case.
class ConfigReader {
 public:
  void setConfigFile(std::string path);
  /// Reads and parses the file. Errors: "Unsupported Config Type %q", the
  /// operating system's open or read error, or "While parsing config: ...".
  Error readInConfig();

  void setDefault(std::string_view key, ConfigValue value);
  void bindOption(std::string_view key, ConfigValue value);

  [[nodiscard]] std::int64_t getInt64(std::string_view key) const;
  [[nodiscard]] std::string getString(std::string_view key) const;
  [[nodiscard]] bool getBool(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> getList(std::string_view key) const;
  [[nodiscard]] std::optional<double> getNumber(std::string_view key) const;
  /// True when the command line or the file gives `key`, whatever its value.
  [[nodiscard]] bool isSet(std::string_view key) const;

 private:
  [[nodiscard]] const ConfigValue* lookup(std::string_view key) const;

  std::string path_;
  ConfigMap options_;
  ConfigMap file_;
  ConfigMap defaults_;
};

}  // namespace corvane
