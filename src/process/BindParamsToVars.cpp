/*
 * Visits the options given on the command line, finds each by its long name in the table, and
 * binds its value under the configuration key found there.
 */
#include "process/BindParamsToVars.h"

namespace corvane {

void BindParamsToVars(const OptionOverrides& table, const OptionSet& options, ConfigReader& reader) {
  options.visitGiven([&](const OptionSet::Option& option) {
    const auto entry = table.find(option.longName);
    if (entry == table.end()) {
      return;
    }
    // Every kind except Integer is bound as text.
    reader.bindOption(entry->second, option.kind == OptionSet::Kind::Integer ? ConfigValue::ofInteger(option.integer)
                                                                             : ConfigValue::ofText(option.text));
  });
}

}  // namespace corvane
