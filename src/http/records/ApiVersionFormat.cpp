#include "http/records/ApiVersionFormat.h"

#include <regex>
#include <string>

namespace corvane {
namespace {

constexpr const char* kInvalidValue = "invalid_value";
constexpr const char* kVersionHelper = "Version string takes form of YYYY-MM-DD.";

const std::regex& versionPattern() {
  static const std::regex pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  return pattern;
}

}  // namespace

Validator APIVersionFormat() {
  return [](std::string_view name, const std::string& value) {
    Errors errors;
    if (!std::regex_match(value, versionPattern())) {
      errors.Add(NewReplyError(kInvalidValue, std::string(name)).SetHelper(kVersionHelper));
    }
    return errors;
  };
}

}  // namespace corvane
