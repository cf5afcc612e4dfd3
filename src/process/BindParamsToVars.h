#pragma once

#include "process/ConfigReader.h"
#include "process/OptionSet.h"
#include "process/RelayOptions.h"

namespace corvane {

/// Binds every option that was given on the command line and appears in
/// `table` to its configuration key, so the option wins over file and default.
/// Options not given stay unbound: their zero defaults never hide the file.
void BindParamsToVars(const OptionOverrides& table, const OptionSet& options, ConfigReader& reader);

}  // namespace corvane
