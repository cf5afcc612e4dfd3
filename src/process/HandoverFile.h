#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// The memory file that carries the hand-over state across the exec, named to
/// the new program by the environment variable `variable` ("<descriptor>").
/// Linux only.
class HandoverFile {
 public:
  static constexpr const char* variable = "CORVANE_RELAY_HANDOVER";
  /// Set for the new program's check run: the format of the state it would be
  /// handed, which it must be able to read for the check to pass.
  static constexpr const char* formatVariable = "CORVANE_RELAY_HANDOVER_FORMAT";

  /// A memory file holding `text`, inherited across an exec; its descriptor.
  static Result<int> write(std::string_view text);
  /// The state a reloading relay left for this program: none when the
  /// variable is not set. The file is read and closed and the variable
  /// unset, so neither reaches a program this one starts.
  static std::optional<Result<std::string>> take();
};

}  // namespace corvane
