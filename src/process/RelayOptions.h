#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "process/OptionSet.h"

namespace corvane {

/// The relay's command-line options, registered on one option set: the eleven
/// that start it, and the two flags that make it print something and exit
/// instead. "block" and "cutoff" are accepted and kept, and nothing reads them.
class RelayOptions {
 public:
  RelayOptions();

  OptionSet& optionSet() { return options_; }
  [[nodiscard]] const OptionSet& optionSet() const { return options_; }

  [[nodiscard]] std::string paramConfig() const { return text("config"); }
  [[nodiscard]] std::string paramLogfile() const { return text("logfile"); }
  [[nodiscard]] bool paramVersion() const { return flag("version"); }
  [[nodiscard]] bool paramCheckConfig() const { return flag("check-config"); }

 private:
  [[nodiscard]] std::string text(const char* longName) const;
  [[nodiscard]] bool flag(const char* longName) const;

  OptionSet options_;
};

/// Option long name to the configuration key it overrides.
using OptionOverrides = std::map<std::string, std::string>;

/// The options that override configuration keys.
const OptionOverrides& overrides();

}  // namespace corvane
