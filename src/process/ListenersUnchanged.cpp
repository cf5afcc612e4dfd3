/*
 * Refuses a new configuration that would need other listening sockets than the running one. The
 * port, the bind addresses and the metrics endpoint are compared in that order, and the first
 * difference is the one reported, with both values; without a difference the error is empty.
 */
#include "process/ListenersUnchanged.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>

#include "common/EndpointText.h"

namespace corvane {

namespace {

/// The addresses as sockets see them: "::1" and "0:0::1" are one, and so are two orders of a list.
std::set<boost::asio::ip::address> addressesOf(const std::vector<std::string>& texts) {
  // A set also drops duplicates, so naming an address twice is no change.
  std::set<boost::asio::ip::address> addresses;
  for (const std::string& text : texts) {
    boost::system::error_code ec;
    addresses.insert(boost::asio::ip::make_address(text, ec));
  }
  return addresses;
}

Error needsRestart(std::string_view what, const std::string& before, const std::string& after) {
  return Error::withMessage(
      fmt::format("{} cannot change on a reload ({} -> {}); restart the relay.", what, before, after));
}

std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

Error ListenersUnchanged::check(const Config& running, const Config& next) {
  if (next.Port != running.Port) {
    return needsRestart("the port", std::to_string(running.Port), std::to_string(next.Port));
  }
  if (addressesOf(next.Bind) != addressesOf(running.Bind)) {
    return needsRestart("bind", listText(running.Bind), listText(next.Bind));
  }
  // Compares the parsed endpoints, while the message shows the texts as configured.
  if (parseEndpointText(next.MetricsBind) != parseEndpointText(running.MetricsBind)) {
    return needsRestart("metrics_bind", fmt::format("\"{}\"", running.MetricsBind),
                        fmt::format("\"{}\"", next.MetricsBind));
  }
  return {};
}

}  // namespace corvane
