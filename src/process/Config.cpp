#include "process/Config.h"

#include <fmt/format.h>

namespace corvane {
namespace {

/// Shown in place of the password digest: the log tells whether a password is
/// set, never anything derived from it.
constexpr std::string_view kPasswordMask = "********";

}  // namespace

std::string Config::describe() const {
  return fmt::format(
      "&{{TokenTimeout:{} AuthTimeout:{} JoinTimeout:{} Port:{} MaxBandwidth:{} AllowedBandwidth:{} "
      "SoftBandwidthLimit:{} SamplingInterval:{} SamplesCount:{} FreeUsersAllowed:{} PaidUsersAllowed:{} "
      "BlockThreshold:{} CutoffThreshold:{} TlsEnabled:{} Cert:{} Key:{} Password:{} PasswordPatternValid:{} "
      "DrainTimeout:{}}}",
      formatDuration(TokenTimeout), formatDuration(AuthTimeout), formatDuration(JoinTimeout), Port, MaxBandwidth,
      AllowedBandwidth, SoftBandwidthLimit, formatDuration(SamplingInterval), SamplesCount, FreeUsersAllowed,
      PaidUsersAllowed, BlockThreshold, CutoffThreshold, TlsEnabled, Cert, Key,
      Password.empty() ? std::string_view{} : kPasswordMask, PasswordPatternValid, formatDuration(DrainTimeout));
}

}  // namespace corvane
