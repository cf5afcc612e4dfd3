// The relay's command line: the input split at zero bytes into the arguments
// after the program name. OptionSet::parse is the layer under RelayMain that
// reports help and errors instead of printing them and exiting. A parsed
// command line is bound to the configuration keys as at start, where every
// given option must win over the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "process/BindParamsToVars.h"
#include "process/ConfigReader.h"
#include "process/RelayOptions.h"

namespace {

std::vector<std::string> splitAtZeroBytes(std::string_view bytes) {
  std::vector<std::string> arguments;
  while (true) {
    const std::size_t end = bytes.find('\0');
    arguments.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) {
      return arguments;
    }
    bytes.remove_prefix(end + 1);
  }
}

/// Every given option that overrides a key answers for that key, as its kind reads.
void checkBound(const corvane::OptionSet& options, const corvane::ConfigReader& reader) {
  for (const auto& [longName, key] : corvane::overrides()) {
    const corvane::OptionSet::Option* option = options.find(longName);
    FUZZ_CHECK(option != nullptr);
    if (!option->given) {
      FUZZ_CHECK(reader.getString(key).empty());
    } else if (option->kind == corvane::OptionSet::Kind::Integer) {
      FUZZ_CHECK(reader.getInt64(key) == option->integer);
    } else {
      FUZZ_CHECK(reader.getString(key) == option->text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments = splitAtZeroBytes(corvane::fuzz::asText(data, size));
  corvane::RelayOptions options;
  const corvane::OptionSet::ParseResult parsed = options.optionSet().parse(std::span(arguments));
  // RelayMain prints the usage after an error and for help.
  FUZZ_CHECK(!options.optionSet().usage("corvane-relay").empty());
  if (parsed.outcome == corvane::OptionSet::Outcome::Failed) {
    FUZZ_CHECK(!parsed.errorLine.empty());
    return 0;
  }
  if (parsed.outcome == corvane::OptionSet::Outcome::HelpRequested) {
    return 0;
  }
  corvane::ConfigReader reader;
  corvane::BindParamsToVars(corvane::overrides(), options.optionSet(), reader);
  checkBound(options.optionSet(), reader);
  return 0;
}
