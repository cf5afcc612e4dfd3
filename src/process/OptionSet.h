#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// The command-line option parser: long options ("--name=value", "--name value")
/// with optional one-letter short forms ("-c value", "-cvalue", "-c=value"), text
/// and integer kinds, flags that take no value ("--version"), and the usage and
/// error texts the relay prints.
class OptionSet {
 public:
  enum class Kind { Text, Integer, Flag };

  struct Option {
    std::string longName;
    char shortName = '\0';  ///< '\0' when the option has no short form
    Kind kind = Kind::Text;
    std::string help;
    std::string text;
    std::int64_t integer = 0;
    bool given = false;  ///< for a flag, whether it is set
  };

  enum class Outcome { Parsed, HelpRequested, Failed };

  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string errorLine;  ///< set when `outcome` is Failed
  };

  void addText(std::string longName, char shortName, std::string help);
  void addInteger(std::string longName, char shortName, std::string help);
  /// A flag has no short form: "-x" letters stay for options with values.
  void addFlag(std::string longName, std::string help);

  /// Parses the arguments after the program name. Non-option arguments are
  /// ignored and "--" ends the options. The first help request or error is the
  /// outcome, but the arguments after it are still read, so that a flag that
  /// overrides everything ("--version") is seen wherever it stands.
  ParseResult parse(std::span<const std::string> arguments);

  [[nodiscard]] std::string usage(std::string_view programPath) const;
  [[nodiscard]] const Option* find(std::string_view longName) const;
  /// Calls `visit` for every option given on the command line, in byte order of long names.
  void visitGiven(const std::function<void(const Option&)>& visit) const;

 private:
  Option* findLong(std::string_view name);
  Option* findShort(char letter);
  ParseResult parseLong(std::span<const std::string> arguments, std::size_t& index);
  ParseResult parseShorts(std::span<const std::string> arguments, std::size_t& index);
  static ParseResult assign(Option& option, const std::string& value, const std::string& argument);
  void add(Option option);

  std::vector<Option> options_;  ///< kept sorted by long name
};

}  // namespace corvane
