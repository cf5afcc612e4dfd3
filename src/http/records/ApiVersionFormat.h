#pragma once

#include "http/records/Validation.h"

namespace corvane {

/// The validator of the API version path segment: exactly "DDDD-DD-DD" in
/// ASCII digits. The digits need not form a real date.
Validator APIVersionFormat();

}  // namespace corvane
