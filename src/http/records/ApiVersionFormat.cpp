#include "http/records/ApiVersionFormat.h"

#include <string>
#include <string_view>

namespace corvane {
namespace {

constexpr const char* kInvalidValue = "invalid_value";
constexpr const char* kVersionHelper = "Version string takes form of YYYY-MM-DD.";

/// "YYYY-MM-DD" in ASCII digits, nothing before or after; checked on every
/// request, so by hand rather than by a regular expression.
bool isVersion(std::string_view value) {
  constexpr std::string_view shape = "dddd-dd-dd";
  if (value.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = value[i] >= '0' && value[i] <= '9';
    if (shape[i] == 'd' ? !digit : value[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Validator APIVersionFormat() {
  return [](std::string_view name, const std::string& value) {
    Errors errors;
    if (!isVersion(value)) {
      errors.Add(NewReplyError(kInvalidValue, std::string(name)).SetHelper(kVersionHelper));
    }
    return errors;
  };
}

}  // namespace corvane
