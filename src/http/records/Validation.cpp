#include "http/records/Validation.h"

namespace corvane {

// A validator files its finding under the parameter's name. Should one file
// findings elsewhere only, they are all taken, so that no finding is lost and
// the validation cannot pass by mistake.
void Validation::EnsureParameter(std::string_view name, const std::string& value, const Validator& validator) {
  const corvane::Errors found = validator(name, value);
  if (found.Count() == 0) {
    return;
  }
  if (const ReplyError* error = found.find(name)) {
    AddError(*error);
    return;
  }
  for (const auto& [parameter, error] : found.entries()) {
    AddError(error);
  }
}

}  // namespace corvane
