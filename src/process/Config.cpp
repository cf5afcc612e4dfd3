/*
 * Renders the whole configuration as one line of text for the log. Durations and lists are first
 * turned into text by helpers, and the rest is formatted directly. The password and the token API
 * key appear as a fixed mask when set and as nothing when empty, so the line shows whether they
 * are configured.
 */
#include "process/Config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>

namespace corvane {
namespace {

/// Shown in place of the password digest: the log tells whether a password is
/// set, never anything derived from it.
constexpr std::string_view kPasswordMask = "********";

/// A list as the "%+v" form shows one: [a b c].
std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Formats each range by its own `text()` and leaves brackets and spacing to the overload above; no
// ranges give "[]".
std::string listText(const std::vector<AddressRange>& ranges) {
  std::vector<std::string> texts;
  std::transform(ranges.begin(), ranges.end(), std::back_inserter(texts),
                 [](const AddressRange& range) { return range.text(); });
  return listText(texts);
}

}  // namespace

std::string Config::describe() const {
  // Doubled braces print a single one, so the text opens with "&{" and closes with "}". Values are
  // matched to labels by position alone: a new field needs its placeholder and its argument at the
  // same place, and swapping two neighbours of one type would still compile but print each under
  // the other's label.
  return fmt::format(
      "&{{TokenTimeout:{} AuthTimeout:{} JoinTimeout:{} Port:{} MaxBandwidth:{} AllowedBandwidth:{} "
      "SoftBandwidthLimit:{} SamplingInterval:{} SamplesCount:{} FreeUsersAllowed:{} PaidUsersAllowed:{} "
      "BlockThreshold:{} CutoffThreshold:{} TlsEnabled:{} Cert:{} Key:{} Password:{} PasswordPatternValid:{} "
      "DrainTimeout:{} TokenApiKey:{} TokenRateLimit:{} TokenRateBurst:{} MaxPendingPerAddress:{} ProxyProtocol:{} "
      "ProxyProtocolFrom:{} Bind:{} MetricsBind:{} TlsMinVersion:{} TlsCiphers:{} TlsCiphersuites:{} Threads:{}}}",
      formatDuration(TokenTimeout), formatDuration(AuthTimeout), formatDuration(JoinTimeout), Port, MaxBandwidth,
      AllowedBandwidth, SoftBandwidthLimit, formatDuration(SamplingInterval), SamplesCount, FreeUsersAllowed,
      PaidUsersAllowed, BlockThreshold, CutoffThreshold, TlsEnabled, Cert, Key,
      Password.empty() ? std::string_view{} : kPasswordMask, PasswordPatternValid, formatDuration(DrainTimeout),
      TokenApiKey.empty() ? std::string_view{} : kPasswordMask, TokenRateLimit, TokenRateBurst, MaxPendingPerAddress,
      ProxyProtocol, listText(ProxyProtocolFrom), listText(Bind), MetricsBind, TlsMinVersion, TlsCiphers,
      TlsCiphersuites, Threads);
}

}  // namespace corvane
