#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/records/Errors.h"
#include "http/records/ReplyError.h"

namespace corvane {

/// Checks one parameter value; the result is empty when the value is
/// acceptable, and otherwise holds the finding under the parameter's name.
using Validator = std::function<Errors(std::string_view name, const std::string& value)>;

/// Collects the findings about a request's parameters.
class Validation {
 public:
  static Validation New() { return {}; }

  void AddError(const ReplyError& error) { errors_.Add(error); }
  [[nodiscard]] bool IsValid() const { return errors_.Count() == 0; }
  [[nodiscard]] const corvane::Errors& Errors() const { return errors_; }

  /// Runs `validator` on the parameter and takes over what it found.
  void EnsureParameter(std::string_view name, const std::string& value, const Validator& validator);

 private:
  corvane::Errors errors_;
};

}  // namespace corvane
